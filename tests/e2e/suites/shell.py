# The front-end shell in the real window, in order against one fresh data directory: start-up,
# the onboarding guard, theme and language, routes, and screenshots of the layout in both themes
# at the window's first and smallest sizes (kept in --artifacts).

import os

from harness.fixtures import write
from harness.page import (LAYOUT_SCRIPT, SHOWN_SCRIPT, VISIBLE_TEXTS_SCRIPT, catalogue, click, invoke,
    reload, save_preferences, screenshot, set_window, shown)
from harness.webdriver import ORIGIN, poll


SECTIONS = ["dashboard", "addons", "export", "import", "compare", "backups", "settings"]


def start_on_welcome(driver):
    page = shown(driver, "#/welcome")
    return (page["title"] == "Welcome to Varnwick" and page["sections"] is None and not page["themeButton"] and
            page["language"] == "EN" and page["theme"] == "dark" and page["scanStatus"]), page


def start_on_dashboard(driver):
    save_preferences(driver, onboardingCompleted=True, language="en", theme="dark")
    reload(driver)
    page = shown(driver, "#/dashboard")
    english = catalogue("en")
    return (page["title"] == "Dashboard" and page["sections"] == SECTIONS and page["themeButton"] and
            page["links"] == [english[f"nav.{s}"] for s in SECTIONS] and page["scanStatus"] and
            page["background"] == "rgb(16, 21, 29)"), page


def theme_button_switches_and_saves(driver):
    seen = []
    for want, background in [("light", "rgb(243, 240, 233)"), ("dark", "rgb(16, 21, 29)")]:
        label = driver.execute("return document.querySelector('[data-test=\"theme-button\"]')"
                               ".getAttribute('aria-label')")
        click(driver, '[data-test="theme-button"]')
        page = poll(f"the {want} theme", lambda: (lambda v: v if v and v["theme"] == want else None)(
            driver.execute(SHOWN_SCRIPT)), 10)
        stored = invoke(driver, "load_preferences", {})["preferences"]["theme"]
        seen.append((label, page["theme"], page["background"], stored))
    return seen == [("Light theme", "light", "rgb(243, 240, 233)", "light"),
                    ("Dark theme", "dark", "rgb(16, 21, 29)", "dark")], seen


def language_changes_every_text(driver):
    results = {}
    for language in ["es", "fr", "de", "en"]:
        save_preferences(driver, language=language)
        reload(driver)
        page = shown(driver, "#/dashboard")
        texts = driver.execute(VISIBLE_TEXTS_SCRIPT)
        own = set(catalogue(language).values())
        # Texts of the other languages that this one does not share: none may still show.
        foreign = set().union(*(set(catalogue(other).values()) for other in ["en", "es", "fr", "de"]
                                if other != language)) - own
        leftovers = sorted(t for t in texts if t in foreign)
        translated = [t for t in texts if t in own]
        nav = [catalogue(language)[f"nav.{s}"] for s in SECTIONS]
        results[language] = dict(code=page["language"], lang=page["lang"], leftovers=leftovers,
                                 sidebar=page["links"] == nav, translated=len(translated))
        screenshot(driver, f"shell-dashboard-dark-1180x800-{language}")
    ok = all(r["code"] == l.upper() and r["lang"] == l and not r["leftovers"] and r["sidebar"] and
             r["translated"] >= 10 for l, r in results.items())
    return ok, results


def unknown_route_ends_on_dashboard(driver):
    driver.s("POST", "/url", {"url": ORIGIN + "/#/no/such/route"})
    page = shown(driver, "#/dashboard")
    return page["title"] == "Dashboard", page


PAGE_SCRIPTS_SCRIPT = """
return [...document.querySelectorAll('script[src], link[rel="modulepreload"]')]
  .map((e) => new URL(e.src || e.href).pathname.split('/').pop().split('-')[0]);
"""


def views_load_on_first_visit(driver):
    """The page names only its main script; the import, compare and backups views are scripts of
    their own that the page fetches, under its policy, when they are first visited."""
    reload(driver)
    shown(driver, "#/dashboard")
    named = driver.execute(PAGE_SCRIPTS_SCRIPT)
    titles = []
    for section in ["import", "compare", "backups"]:
        click(driver, f'[data-section="{section}"]')
        titles.append(shown(driver, f"#/{section}")["title"])
    return named == ["index"] and titles == ["Import", "Compare", "Backups"], [named, titles]


def unreadable_preferences_show_a_warning(driver):
    """A preferences file that cannot be read: the defaults, the welcome view and the warning in
    the status area (without a retry: the native side answered)."""
    folder = invoke(driver, "load_preferences", {})["dataDirectory"]
    write(os.path.join(folder, "preferences.json"), '{"language": "de", "theme":')
    reload(driver)
    page = shown(driver, "#/welcome")
    warning = driver.execute("const w = document.querySelector('[data-test=\"preferences-warning\"]');"
                             "return w && {text: w.textContent.trim(), role: w.getAttribute('role'),"
                             "buttons: w.querySelectorAll('button').length}")
    screenshot(driver, "shell-warning-dark-1180x800")
    want = catalogue("en")["errors.corruptPreferences"]
    return (page["theme"] == "dark" and page["language"] == "EN" and warning is not None and
            warning == {"text": want, "role": "alert", "buttons": 0}), [page, warning]


def screenshots_of_the_shell(driver):
    """The shell in both themes, at the first window size and at the smallest, as a player sees it."""
    shots = {}
    try:
        for route, onboarded in [("#/welcome", False), ("#/dashboard", True), ("#/settings", True)]:
            for theme in ["dark", "light"]:
                save_preferences(driver, onboardingCompleted=onboarded, theme=theme, language="en")
                driver.s("POST", "/url", {"url": ORIGIN + "/" + route})
                reload(driver)
                for size in [(1180, 800), None]:
                    inner = set_window(driver, size)
                    page = shown(driver, route)
                    layout = driver.execute(LAYOUT_SCRIPT)
                    name = f"shell-{route[2:]}-{theme}-{inner[0]}x{inner[1]}"
                    shot = list(screenshot(driver, name))
                    sidebar = layout["sidebar"]
                    fits = layout["scrollWidth"] <= inner[0] and layout["header"] >= 82
                    if sidebar:  # a column of 220 pixels, or a wrapping row up to 760 pixels wide
                        fits &= (sidebar["direction"] == "column" and round(sidebar["width"]) == 220
                                 if inner[0] > 1000 else sidebar["direction"] == "row")
                    shots[name] = dict(ok=shot == inner and fits and page["theme"] == theme,
                                       shot=shot, layout=layout)
    finally:
        set_window(driver, (1180, 800))
    return all(s["ok"] for s in shots.values()) and len(shots) == 12, shots


SHELL_CASES = [
    dict(name="the page can make the random operation ids of long operations",
         script="""
           const ids = [crypto.randomUUID(), crypto.randomUUID()];
           done(ids.every((id) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(id)) &&
                ids[0] !== ids[1] || ids);
         """),
    dict(name="a fresh data directory starts on the welcome view, without sidebar or theme button",
         check=start_on_welcome),
    dict(name="once onboarding is completed, start-up lands on the dashboard with the whole shell",
         check=start_on_dashboard),
    dict(name="the theme button switches the theme and saves it", check=theme_button_switches_and_saves),
    dict(name="each language changes every visible text and the header code",
         check=language_changes_every_text),
    dict(name="an unknown route fragment ends on the dashboard", check=unknown_route_ends_on_dashboard),
    dict(name="the views fetched on their first visit load under the page's policy",
         check=views_load_on_first_visit),
    dict(name="preferences that cannot be read show the defaults and a warning",
         check=unreadable_preferences_show_a_warning),
    dict(name="screenshots at 1180 x 800 and at the smallest size, in both themes",
         check=screenshots_of_the_shell),
]
