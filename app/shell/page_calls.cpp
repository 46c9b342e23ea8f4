// Calls from the page: the messages of the bridge script, read whole, checked for the bridge's
// key and handed to the host's dispatcher.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell/js_text.h"
#include "app/shell/shell_state.h"

namespace varnwick::shell {
namespace {

constexpr double kMaxPageId = 9007199254740991.0;  // largest integer a JS number holds exactly

// The page's text as UTF-8, lone surrogates in the generalised three-byte form. Evaluated in the
// context that a message is read into on our side, never in the page.
constexpr const char* kWholeTextScript = R"js((s) => {
  const out = new Uint8Array(s.length * 3);
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    let c = s.charCodeAt(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
        i++;
      }
    }
    if (c < 0x80) {
      out[n++] = c;
    } else if (c < 0x800) {
      out[n++] = 0xC0 | (c >> 6);
      out[n++] = 0x80 | (c & 0x3F);
    } else if (c < 0x10000) {
      out[n++] = 0xE0 | (c >> 12);
      out[n++] = 0x80 | ((c >> 6) & 0x3F);
      out[n++] = 0x80 | (c & 0x3F);
    } else {
      out[n++] = 0xF0 | (c >> 18);
      out[n++] = 0x80 | ((c >> 12) & 0x3F);
      out[n++] = 0x80 | ((c >> 6) & 0x3F);
      out[n++] = 0x80 | (c & 0x3F);
    }
  }
  return out.subarray(0, n);
})js";

// The number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++units;  // one per lead byte
    if (c >= 0xF0) ++units;           // and a second one for what needs a surrogate pair
  }
  return units;
}

// The text of a string value with its lone surrogates kept (see kWholeTextScript).
bool whole_text_bytes(JSCValue* value, std::string& out) {
  Shell& s = shell();
  JSCContext* context = jsc_value_get_context(value);
  // The cached function keeps its context alive, so a context at the same address is the same.
  if (!s.whole_text || jsc_value_get_context(s.whole_text) != context) {
    if (s.whole_text) g_object_unref(s.whole_text);
    s.whole_text = jsc_context_evaluate(context, kWholeTextScript, -1);
    if (s.whole_text && !jsc_value_is_function(s.whole_text)) {
      g_object_unref(s.whole_text);
      s.whole_text = nullptr;
    }
    if (!s.whole_text) return false;
  }
  JSCValue* bytes = jsc_value_function_call(s.whole_text, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  bool ok = bytes && jsc_value_is_typed_array(bytes) &&
            jsc_value_typed_array_get_type(bytes) == JSC_TYPED_ARRAY_UINT8;
  if (ok) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(bytes, &size));
    out.assign(data ? data : "", data ? size : 0);
  }
  if (bytes) g_object_unref(bytes);
  jsc_context_clear_exception(context);
  return ok;
}

// A string member of a message, whole. The engine's conversion to UTF-8 keeps a NUL but stops
// at the first lone surrogate, which UTF-8 cannot hold; such text is taken again with each lone
// surrogate in the generalised form, so that what reads it sees it is not UTF-8 instead of
// reading the part before it.
bool string_member(JSCValue* message, const char* name, std::string& out) {
  JSCValue* v = jsc_value_object_get_property(message, name);
  bool ok = v && jsc_value_is_string(v);
  if (ok) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    ok = bytes != nullptr;
    if (ok) out.assign(data ? data : "", size);
    if (bytes) g_bytes_unref(bytes);
  }
  if (ok) {
    JSCValue* length = jsc_value_object_get_property(v, "length");
    ok = length && jsc_value_is_number(length);
    if (ok && jsc_value_to_double(length) != static_cast<double>(utf16_length(out))) ok = whole_text_bytes(v, out);
    if (length) g_object_unref(length);
  }
  if (v) g_object_unref(v);
  return ok;
}

bool id_member(JSCValue* message, std::uint64_t& out) {
  JSCValue* v = jsc_value_object_get_property(message, "id");
  bool ok = v && jsc_value_is_number(v);
  if (ok) {
    const double d = jsc_value_to_double(v);
    ok = std::isfinite(d) && d >= 1 && d <= kMaxPageId && std::floor(d) == d;
    if (ok) out = static_cast<std::uint64_t>(d);
  }
  if (v) g_object_unref(v);
  return ok;
}

}  // namespace

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer) {
  Shell& s = shell();
  // The page's own promise for the post is only an acknowledgement; answers come through settle.
  JSCValue* ack = jsc_value_new_undefined(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, ack);
  g_object_unref(ack);

  if (!s.view || !from_our_origin(webkit_web_view_get_uri(s.view))) return TRUE;
  if (!jsc_value_is_object(message)) return TRUE;
  // A message without the bridge's key came from a subframe or went round the bridge. It is
  // dropped unanswered: its id may be one the top frame's bridge is waiting on.
  std::string key;
  if (!string_member(message, "key", key) || s.key.empty() || key != s.key) return TRUE;
  std::uint64_t page_id = 0;
  std::string name, args;
  if (!id_member(message, page_id) || !string_member(message, "name", name) ||
      !string_member(message, "args", args)) {
    return TRUE;
  }

  const std::uint64_t call_id = ++s.next_call_id;
  s.pending.emplace(call_id, PendingCall{page_id, s.generation});
  const bool handled = s.host && s.host->dispatch &&
                       s.host->dispatch(s.host->user, name.data(), name.size(), args.data(), args.size(), call_id,
                                        s.window) != 0;
  if (!handled) api_reply(call_id, 0, js_string_literal("Command " + name + " not found").c_str());
  return TRUE;
}

}  // namespace varnwick::shell
