/*
 * Checks both JSON renderings against one inventory filled by hand: the exact text of the ordered
 * form, the key order of the sorted form, and that the two agree in content. The sample mixes set
 * and default values so that nulls, empty arrays and nested objects all appear. Separate tests
 * cover the refusal of a path that is not UTF-8 and the texts of two variants.
 */
#include "engine/scan/inventory_json.h"

#include <gtest/gtest.h>

namespace varnwick {
namespace {

// Foo has its addon fields filled, while Foo_Options has just an id and so shows how defaults
// render: zero counts, null time and active TOC, empty arrays. The totals are set by hand to
// match: 12 bytes in 2 files for Foo and 3 bytes in one configuration file make 15 and 3.
Inventory sample_inventory() {
  Inventory inventory;
  inventory.installation = {"/games/_retail_", GameVariant::retail, true, true};
  inventory.game_version = "11.0.5";
  Addon foo;
  foo.id = "Foo";
  foo.size_bytes = 12;
  foo.file_count = 2;
  foo.modified_ms = 1700000000123;
  // The colour codes make title ("Foo") differ from originalTitle, and deDE shows that the locale
  // and the tags in fields come out in lower case.
  foo.tocs.push_back(parse_toc_file("Foo.toc", "## Title: |cff00ff00Foo|r\n## Title-deDE: Fu\n## Interface: 1\n"));
  // Index 0 is the value a careless test for "set" would turn into null.
  foo.active_toc = 0;
  foo.related_modules.push_back({"Foo_Options", RelationEvidence::prefix});
  foo.shared_variables = {"DB"};
  Addon empty;
  empty.id = "Foo_Options";
  inventory.addons = {foo, empty};
  inventory.groups = {{"Foo", {"Foo", "Foo_Options"}}};
  inventory.profiles.accounts = {{"ALICE", {{"Realm", {"Hero"}}}}};
  ConfigurationFile config;
  config.path = "WTF/Config.wtf";
  config.size_bytes = 3;
  config.shared = true;
  inventory.profiles.configurations = {config};
  inventory.file_count = 3;
  inventory.size_bytes = 15;
  inventory.warnings = {{"/games/_retail_/WTF/x", "errors.scanLink"}};
  inventory.complete = false;
  return inventory;
}

TEST(InventoryJson, DirectRenderingKeepsDeclarationOrder) {
  auto json = inventory_to_json(sample_inventory());
  ASSERT_TRUE(json);
  // Comparing the whole text catches a moved assignment, a renamed key and a number that became a
  // string. The members of fields stand in key order, interface before title, although the TOC
  // text has Title first.
  EXPECT_EQ(json->dump(),
            R"({"installation":{"path":"/games/_retail_","variant":"retail","available":true,"valid":true},)"
            R"("gameVersion":"11.0.5","addons":[{"id":"Foo","sizeBytes":12,"fileCount":2,"modifiedMs":1700000000123,)"
            R"("tocs":[{"file":"Foo.toc","title":"Foo","originalTitle":"|cff00ff00Foo|r","localizedTitles":{"dede":"Fu"},)"
            R"("notes":null,"author":null,"version":null,"dependencies":[],"optionalDependencies":[],"savedVariables":[],)"
            R"("savedVariablesPerCharacter":[],"fields":{"interface":["1"],"title":["|cff00ff00Foo|r"],"title-dede":["Fu"]}}],)"
            R"("activeToc":0,"relatedModules":[{"addonId":"Foo_Options","evidence":"prefix"}],"sharedVariables":["DB"]},)"
            R"({"id":"Foo_Options","sizeBytes":0,"fileCount":0,"modifiedMs":null,"tocs":[],"activeToc":null,)"
            R"("relatedModules":[],"sharedVariables":[]}],"groups":[{"id":"Foo","moduleIds":["Foo","Foo_Options"]}],)"
            R"("profiles":{"accounts":[{"name":"ALICE","realms":[{"name":"Realm","characters":["Hero"]}]}],)"
            R"("configurations":[{"path":"WTF/Config.wtf","sizeBytes":3,"modifiedMs":null,"scope":"installation",)"
            R"("account":null,"realm":null,"character":null,"addonIds":[],"declaredVariables":[],"savedVariables":false,)"
            R"("shared":true}]},"fileCount":3,"sizeBytes":15,)"
            R"("warnings":[{"path":"/games/_retail_/WTF/x","messageKey":"errors.scanLink"}],"complete":false})");
}

TEST(InventoryJson, ValueRenderingOrdersKeysByBytes) {
  auto value = inventory_to_value(sample_inventory());
  ASSERT_TRUE(value);
  auto keys = [](const nlohmann::json& object) {
    std::string out;
    // Walks the members in stored order and ends each key with a comma, hence the trailing comma
    // in the expected texts.
    for (auto it = object.begin(); it != object.end(); ++it) out += it.key() + ",";
    return out;
  };
  EXPECT_EQ(keys(*value), "addons,complete,fileCount,gameVersion,groups,installation,profiles,sizeBytes,warnings,");
  EXPECT_EQ(keys((*value)["installation"]), "available,path,valid,variant,");
  EXPECT_EQ(keys((*value)["addons"][0]),
            "activeToc,fileCount,id,modifiedMs,relatedModules,sharedVariables,sizeBytes,tocs,");
  EXPECT_EQ(keys((*value)["addons"][0]["tocs"][0]),
            "author,dependencies,fields,file,localizedTitles,notes,optionalDependencies,originalTitle,savedVariables,"
            "savedVariablesPerCharacter,title,version,");
  EXPECT_EQ(keys((*value)["profiles"]["accounts"][0]["realms"][0]), "characters,name,");
  EXPECT_EQ(keys((*value)["profiles"]["configurations"][0]),
            "account,addonIds,character,declaredVariables,modifiedMs,path,realm,savedVariables,scope,shared,sizeBytes,");
  EXPECT_EQ(keys((*value)["warnings"][0]), "messageKey,path,");
  // Same content as the direct rendering.
  EXPECT_EQ(*value, nlohmann::json::parse(inventory_to_json(sample_inventory())->dump()));
}

TEST(InventoryJson, InvalidPathIsRefusedWithOwnText) {
  Inventory inventory = sample_inventory();
  // The byte E9 opens a three-byte sequence in UTF-8, but the string ends right after it. Both
  // renderings must refuse it, since they share the check.
  inventory.installation.path = "/games/caf\xE9";
  EXPECT_EQ(inventory_to_json(inventory).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(inventory_to_value(inventory).error(), "path contains invalid UTF-8 characters");
}

TEST(InventoryJson, VariantTexts) {
  EXPECT_EQ(variant_to_value(GameVariant::titan_reforged), "titan_reforged");
  EXPECT_EQ(variant_to_value(GameVariant::unknown), "unknown");
}

}  // namespace
}  // namespace varnwick
