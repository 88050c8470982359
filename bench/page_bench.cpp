// Speed and memory of the mail page in the real window (WebKitGTK), under a
// display server such as Xvfb:
//
//   xvfb-run -a dbus-run-session -- build/bench/page_bench [--smoke]
//
// Nine phases, each in a fresh process of this program (a fresh web process
// too), each printing its figures with median, 95th percentile and goal:
//   start   the window opened on a data folder in demo mode, then reloaded:
//           from the page's load event to the frame after the first row is
//           selected and the reader shows it (goal 0.5 s);
//   scroll  the unified inbox of the generated store (PM_PAGE_BENCH_MESSAGES,
//           10,000) scrolled end to end, one row per frame: frame intervals
//           and each redraw of the virtual list (goal: every frame 16 ms);
//   search  words typed one key at a time into the search field, each after
//           the page's pause, on the generated store of PM_PAGE_BENCH_SEARCH
//           (100,000): from the answer reaching the page to the frame after the
//           list changed, beside the back end's latency_ms (goal 50 ms);
//   launch  (one sample per process, five processes) an empty data folder: from
//           building the shell and the engine's state to the onboarding painted;
//   restart (likewise) the store of PM_PAGE_BENCH_MESSAGES: from building the
//           shell to the first row selected and the reader filled, painted;
//   interactions  a click on a row to the reader painted, and the last key of
//           a word typed in the search field to its list painted;
//   readers the web process's resident size while 100 messages are opened one
//           after another, every ten, and the session history entries and
//           frames the page holds then (goal: at most +10 MiB for 50);
//   memory  resident size of the web process after one walk (every view,
//           account and folder, twenty searches, each list scrolled end to end)
//           and after PM_PAGE_BENCH_WALKS (50) walks (goal: a few per cent);
//   shots   (no figure) snapshots of the list in each density at rest, hovered,
//           with a row selected and scrolled, written as PNG files to
//           PM_PAGE_BENCH_SHOTS, to compare two builds' pages pixel for pixel.
// PM_PAGE_BENCH_STYLE adds a diagnostic style sheet (CSS text) to the page;
// PM_PAGE_BENCH_COMPACT_FIRST=1 scrolls the compact density first, and
// PM_PAGE_BENCH_SETTLE_MS pauses before the first pass.
// Times come from the page's own clock (bench/page_probe.js); this program
// only drives the window and prints. --smoke runs every phase in its shortest
// form (a small store, a few frames, reloads, letters and views) and checks
// that each one ran, never how fast.
// --phase NAME runs one phase in this process; --store N prints the path of the
// generated store of N messages, made first when missing.
//
// The generated store's servers do not exist (*.test): no IDLE watcher runs
// for them, its outbox is empty, and each phase ends by checking that the
// program holds no TCP socket.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "generated_store.hpp"
#include "gui_support/fenetre_mail.hpp"
#include "gui_support/main_loop.hpp"
#include "gui_support/pilote.hpp"
#include "lib/app_context.hpp"
#include "lib/facilites.hpp"
#include "lib/fenetres.hpp"
#include "lib/politique_gtk.hpp"
#include "lib/pont_pages.hpp"
#include "lib/router.hpp"
#include "lib/shell_gtk.hpp"
#include "mail_v2/commands/host_state.hpp"
#include "platform/scripted_facilities.hpp"
#include "util/json_record.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using util::Json;

struct Options {
  bool smoke = false;
  std::string phase;
  int start_runs = 20;
  std::size_t scroll_messages = 10000;
  std::size_t search_messages = 100000;
  int walks = 50;
  int scroll_passes = 3;
  int clicks = 30;
};

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "page_bench: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- Figures ----------------------------------------------------------------

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void figure(const std::string& what, const std::vector<double>& v, const std::string& unit, const std::string& goal) {
  if (v.empty()) {
    std::printf("  %-44s no sample\n", what.c_str());
    return;
  }
  std::printf("  %-44s median %8.2f %s   p95 %8.2f %s   worst %8.2f %s   n=%zu   goal %s\n", what.c_str(),
              percentile(v, 0.5), unit.c_str(), percentile(v, 0.95), unit.c_str(), *std::max_element(v.begin(), v.end()),
              unit.c_str(), v.size(), goal.c_str());
  std::fflush(stdout);
}

// How frame intervals fall against the display's refresh. The page's clock
// counts whole milliseconds, so a frame on time at 60 Hz reads 16 or 17 ms
// (an idle page's 95th percentile is 17): within 17 ms, one refresh missed
// (18 to 34 ms), more.
void frame_shares(const std::string& what, const std::vector<double>& v) {
  if (v.empty()) return;
  std::size_t on_time = 0, one_late = 0;
  for (double x : v) {
    if (x <= 17.0) ++on_time;
    else if (x <= 34.0) ++one_late;
  }
  const double n = static_cast<double>(v.size());
  std::printf("  %-44s within 17 ms %5.1f %%   18-34 ms %5.1f %%   over 34 ms %5.1f %%\n", what.c_str(),
              100.0 * on_time / n, 100.0 * one_late / n, 100.0 * (v.size() - on_time - one_late) / n);
  std::fflush(stdout);
}

std::vector<double> numbers(const Json& a) {
  std::vector<double> out;
  if (a.is_array())
    for (const auto& x : a)
      if (x.is_number()) out.push_back(x.get<double>());
  return out;
}

// --- The web process ------------------------------------------------------------

struct Proc {
  int pid = 0;
  int ppid = 0;
  std::string comm;
};

std::vector<Proc> processes() {
  std::vector<Proc> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p;
    p.pid = std::atoi(name.c_str());
    p.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    rest >> state >> p.ppid;
    out.push_back(p);
  }
  return out;
}

long status_kib(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

long rss_kib(int pid) { return status_kib(pid, "VmRSS"); }

// The resident size split by kind: the process's own heap and stacks
// (anonymous), mapped files (libraries, fonts, caches) and shared memory (the
// buffers the page is painted into).
std::string rss_parts(int pid) {
  char out[160];
  std::snprintf(out, sizeof out, "anonymous %.1f, files %.1f, shared %.1f MiB",
                static_cast<double>(status_kib(pid, "RssAnon")) / 1024, static_cast<double>(status_kib(pid, "RssFile")) / 1024,
                static_cast<double>(status_kib(pid, "RssShmem")) / 1024);
  return out;
}

// The web processes among this program's descendants (a sandbox may stand in
// between), largest first.
std::vector<int> web_processes() {
  const auto all = processes();
  std::set<int> tree{static_cast<int>(getpid())};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all)
      if (tree.count(p.ppid) && tree.insert(p.pid).second) grew = true;
  }
  std::vector<int> out;
  for (const auto& p : all)
    if (tree.count(p.pid) && p.comm.rfind("WebKitWebProces", 0) == 0) out.push_back(p.pid);
  std::sort(out.begin(), out.end(), [](int a, int b) { return rss_kib(a) > rss_kib(b); });
  return out;
}

// The numeric fields of a process's stat, numbered as in proc(5); fields 1
// to 3 (the pid, the name and the state, a letter) are left at zero.
std::vector<double> stat_fields(int pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto close = stat.rfind(')');
  std::vector<double> fields(3, 0.0);
  if (close == std::string::npos || close + 2 > stat.size()) return fields;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  rest >> field;  // the state
  fields.push_back(0.0);
  while (rest >> field) fields.push_back(std::strtod(field.c_str(), nullptr));
  return fields;
}

// CPU time (user and system) a process has used so far, in milliseconds:
// utime (14) and stime (15), in clock ticks.
double cpu_ms(int pid) {
  const auto f = stat_fields(pid);
  if (f.size() <= 15) return 0;
  return (f[14] + f[15]) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Minor page faults a process has taken so far (field 10): in the web
// process, each 4 KiB page of a fresh buffer an update is painted into, so
// they grow with the area repainted.
double minor_faults(int pid) {
  const auto f = stat_fields(pid);
  return f.size() > 10 ? f[10] : 0;
}

// The CPU the web process and the window's own process (which blends what
// the web process painted into the window) use over a stretch of a phase: a
// figure the load of other processes moves less than the times on the page's
// clock.
class CpuMeter {
 public:
  CpuMeter() {
    const auto pids = web_processes();
    web_ = pids.empty() ? 0 : pids.front();
    web_start_ = web_ ? cpu_ms(web_) : 0;
    faults_start_ = web_ ? minor_faults(web_) : 0;
    self_start_ = cpu_ms(getpid());
  }
  void print(const std::string& what, std::size_t units, const char* unit) const {
    const double web = web_ ? cpu_ms(web_) - web_start_ : 0, self = cpu_ms(getpid()) - self_start_;
    const double faults = web_ ? minor_faults(web_) - faults_start_ : 0;
    const double n = static_cast<double>(std::max<std::size_t>(units, 1));
    std::printf("  CPU (%s): web process %.0f ms (%.2f ms a %s), window's process %.0f ms (%.2f ms a %s)\n",
                what.c_str(), web, web / n, unit, self, self / n, unit);
    std::printf("  web process minor faults (%s): %.0f (%.0f a %s)\n", what.c_str(), faults, faults / n, unit);
  }

 private:
  int web_ = 0;
  double web_start_ = 0, faults_start_ = 0, self_start_ = 0;
};

// TCP sockets this process holds (the mail engine runs in it).
int tcp_sockets() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string col;
      for (int i = 0; i < 10 && f >> col; ++i) {
      }
      inodes.insert(col);
    }
  }
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    const auto target = fs::read_symlink(e.path(), ec);
    const std::string t = target.string();
    if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9))) ++n;
  }
  return n;
}

// --- The window ---------------------------------------------------------------

class Window {
 public:
  // The real window on the data folder `data` (the store already in it),
  // without loading the page yet. `engine_in_setup`: the engine's state is
  // opened by the setup step, as the program does (beside the page's loading),
  // instead of before the window.
  explicit Window(const fs::path& data, bool engine_in_setup = false) {
    auto ctx = app::build_context_on_own_thread();
    if (!ctx) fail("context: " + ctx.error());
    ctx_ = *ctx;
    context_built_ = Clock::now();
    app::OptionsShell o = pm_test::options_fenetre(ctx_, opener_, dialogs_, &queue_, std::nullopt);
    const std::string probe = read_file(fs::path(PM_SOURCE_DIR) / "bench" / "page_probe.js");
    if (probe.empty()) fail("bench/page_probe.js not found");
    // A diagnostic style sheet (PM_PAGE_BENCH_STYLE, CSS text) added to the
    // page's own at the author's level: what a part of the page costs is
    // measured by drawing it otherwise, without a build of its own.
    const char* style_env = std::getenv("PM_PAGE_BENCH_STYLE");
    const std::string style = style_env ? style_env : "";
    if (!style.empty()) std::printf("  diagnostic style sheet: %s\n", style.c_str());
    auto avant = o.configurer_vue;
    o.configurer_vue = [avant, probe, style](WebKitWebView* vue, const std::string& libelle) {
      pm_test::suivre_console(vue);
      WebKitUserContentManager* m = webkit_web_view_get_user_content_manager(vue);
      WebKitUserScript* us = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(m, us);
      webkit_user_script_unref(us);
      if (!style.empty()) {
        WebKitUserStyleSheet* ss = webkit_user_style_sheet_new(style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(m, ss);
        webkit_user_style_sheet_unref(ss);
      }
      if (avant) avant(vue, libelle);
    };
    // No IDLE watcher: the generated store's servers do not exist.
    if (engine_in_setup) {
      o.demarrer_moteur = [data, this](app::ShellGtk& shell) -> util::Result<void, std::string> {
        auto err = mail_v2::commands::open_state_for_host(*shell.services(), data.string(), false);
        engine_ready_ = Clock::now();
        if (err) return util::err(*err);
        return util::ok_void;
      };
    }
    pont_ = app::installer_pont_pages(o, ctx_);
    auto s = app::ShellGtk::creer(std::move(o));
    if (!s) fail("shell: " + s.error());
    shell_ = std::move(*s);
    app::attacher_pont_pages(pont_, *shell_);
    if (!engine_in_setup) {
      if (auto err = mail_v2::commands::open_state_for_host(*shell_->services(), data.string(), false)) fail(*err);
      engine_ready_ = Clock::now();
    }
  }

  // When the engine's state was open.
  Clock::time_point engine_ready() const { return engine_ready_; }
  // When the application's compiled-in context was built.
  Clock::time_point context_built() const { return context_built_; }

  ~Window() {
    view_ = nullptr;
    shell_.reset();
    pont_.reset();
  }

  // A command of the back end, as the page would call it; answers its value.
  Json command(const std::string& name, const std::string& args = "{}") {
    struct Answer {
      std::atomic<bool> done{false};
      bool ok = false;
      std::string json;
    };
    auto answer = std::make_shared<Answer>();
    mail_v2::commands::Invocation inv{name, args, false, [answer](bool ok, const std::string& json) {
                                        answer->ok = ok;
                                        answer->json = json;
                                        answer->done = true;
                                      }};
    if (!shell_->routeur()(shell_->services(), std::move(inv))) fail(name + ": unknown command");
    if (!pm_test::attendre([&] { return answer->done.load(); }, 120)) fail(name + ": no answer");
    if (!answer->ok) fail(name + ": " + answer->json);
    auto v = util::parse_json_strict(answer->json);
    return v ? *v : Json();
  }

  // Opens the window "main" and waits for its page.
  void open() {
    shell_->demarrer_sans_boucle();
    auto w = shell_->fenetre("main");
    if (!w) fail("no main window");
    view_ = w->vue();
    // A web process that ends (crash, memory limit) would leave the phase
    // waiting on a page that is gone: say why and stop.
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                       fail(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "the web process exceeded its memory limit"
                            : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "the web process crashed"
                                                                                : "the web process was ended");
                     }),
                     nullptr);
    gtk_window_resize(w->fenetre(), 1280, 820);
    if (!pm_test::page_prete(view_)) fail("the page did not load");
  }

  WebKitWebView* view() const { return view_; }

  // Evaluates until `expr` is true, checking every `step_ms` so the checks
  // themselves barely touch the page's frames.
  bool wait_for(const std::string& expr, int seconds, int step_ms = 50) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      if (pm_test::evaluer(view_, "String(!!(" + expr + "))") == "true") return true;
      pm_test::pomper(step_ms);
    }
    return false;
  }

  // The JSON value of a page expression.
  Json value(const std::string& expr) {
    const std::string text = pm_test::evaluer(view_, "JSON.stringify(" + expr + ")");
    auto v = util::parse_json_strict(text);
    if (!v) fail("unreadable page value of " + expr + ": " + text.substr(0, 200));
    return *v;
  }

  // Starts a promise in the page and waits for its JSON value.
  Json await(const std::string& expr, int seconds) {
    pm_test::evaluer(view_, "window.__pmBancOut = undefined; Promise.resolve().then(function () { return (" + expr +
                                "); }).then(function (v) { window.__pmBancOut = JSON.stringify({ ok: v }); },"
                                " function (e) { window.__pmBancOut = JSON.stringify({ ko: String(e && e.stack || e) }); }); 0");
    if (!wait_for("window.__pmBancOut !== undefined", seconds, 100)) fail("no end of " + expr);
    Json out = value("JSON.parse(window.__pmBancOut)");
    if (out.contains("ko")) fail(expr + ": " + out["ko"].dump());
    return out["ok"];
  }

  void reload() {
    webkit_web_view_reload(view_);
    pm_test::attendre([&] { return webkit_web_view_is_loading(view_); }, 5);
    if (!pm_test::page_prete(view_)) fail("the page did not reload");
  }

  void no_page_errors() {
    for (const auto& l : pm_test::journal(view_))
      if (l.rfind("exception:", 0) == 0 || l.rfind("csp:", 0) == 0) std::printf("  page: %s\n", l.c_str());
  }

 private:
  std::shared_ptr<const app::AppContext> ctx_;
  std::shared_ptr<pm_test::OuvreurEnregistreur> opener_ = std::make_shared<pm_test::OuvreurEnregistreur>();
  std::shared_ptr<pm_test::DialoguesScriptes> dialogs_ = std::make_shared<pm_test::DialoguesScriptes>();
  app::OuverturesDehors queue_;
  std::shared_ptr<app::PontPages> pont_;
  std::unique_ptr<app::ShellGtk> shell_;
  WebKitWebView* view_ = nullptr;
  Clock::time_point engine_ready_{};
  Clock::time_point context_built_{};
};

// A private folder: a data folder inside, with a copy of the generated store of
// n messages when n > 0.
class Folder {
 public:
  explicit Folder(std::size_t n) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pm-page-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp in " + tmpl);
    dir_ = tmpl;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    fs::create_directories(data());
    if (n == 0) return;
    const auto t = Clock::now();
    double secs = 0;
    const fs::path cached = pm_bench::cached_store_file(n, false, &secs);
    if (secs > 0)
      std::printf("  generated store of %zu messages made in %.1f s (inserts %.1f s), kept in %s\n", n,
                  std::chrono::duration<double>(Clock::now() - t).count(), secs, cached.c_str());
    std::error_code ec;
    if (!fs::copy_file(cached, data() / "mail.sqlite3", ec)) fail("copy of the generated store: " + ec.message());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path data() const { return dir_ / "data"; }

 private:
  fs::path dir_;
};

// Opens the window on the workspace and waits until it is usable.
void open_workspace(Window& w, int seconds) {
  w.open();
  if (!w.wait_for("__pmBanc.start.frame !== null", seconds)) fail("the workspace never became usable");
}

void end_of_phase(Window& w) {
  w.no_page_errors();
  const int sockets = tcp_sockets();
  std::printf("  TCP sockets held by the program at the end: %d\n", sockets);
  if (sockets != 0) fail("the program holds TCP sockets: something connected");
}

// --- Phases -----------------------------------------------------------------------

// Puts the pointer in the search field and empties it, then lets the page's
// pause and the list that follows pass.
void clear_search(Window& w) {
  if (!pm_test::cliquer(w.view(), "#search-input")) fail("no search field");
  w.await("(function () { var c = document.getElementById('search-input'); c.value = '';"
          " c.dispatchEvent(new Event('input', { bubbles: true })); return new Promise(function (ok) {"
          " setTimeout(ok, 400); }); })()",
          30);
}

// Where a start-up went: the page's milestones and each bridge call made
// until it was usable, with when it was sent and answered (page clock, ms).
void print_start_profile(const Json& s) {
  std::printf("    load event at %.0f ms; usable at %.0f ms; bridge calls until then (sent -> answered):\n",
              s["load"].get<double>(), s["usable"].get<double>());
  for (const auto& c : s["calls"])
    std::printf("      %-28s %6.0f -> %s\n", c["cmd"].get<std::string>().c_str(), c["sent"].get<double>(),
                c["answered"].is_number() ? std::to_string(static_cast<long>(c["answered"].get<double>())).c_str()
                                          : "(not yet)");
}

void phase_start(const Options& o) {
  std::printf("start (demo store)\n");
  Folder folder(0);
  Window w(folder.data());
  w.command("mail_enter_demo_mode");
  w.open();
  std::vector<double> from_load, from_navigation;
  const int runs = o.smoke ? 1 : o.start_runs;
  for (int i = 0; i <= runs; ++i) {
    if (i > 0) w.reload();
    if (!w.wait_for("window.__pmBanc && __pmBanc.start.frame !== null && __pmBanc.start.load !== null", 90))
      fail("the page never became usable");
    const Json s = w.value("__pmBanc.start");
    const double frame = s["frame"].get<double>(), load = s["load"].get<double>();
    if (i == 0) {
      std::printf("  first opening: navigation start -> usable %.1f ms, load event -> usable %.1f ms\n", frame,
                  frame - load);
      print_start_profile(s);
      continue;
    }
    from_load.push_back(std::max(0.0, frame - load));
    from_navigation.push_back(frame);
  }
  figure("load event -> row selected, reader filled", from_load, "ms", "<= 500 ms");
  figure("navigation start -> row selected, reader filled", from_navigation, "ms", "(for reference)");
  pm_test::capture_fenetre(w.view(), "page-bench-start");
  end_of_phase(w);
}

void phase_scroll(const Options& o) {
  const std::size_t n = o.smoke ? 300 : o.scroll_messages;
  std::printf("scroll (unified inbox, %zu messages in the store)\n", n);
  Folder folder(n);
  Window w(folder.data());
  open_workspace(w, 60);
  std::vector<std::pair<std::string, int>> densities = {{"comfortable", 94}, {"compact", 56}};
  // PM_PAGE_BENCH_COMPACT_FIRST=1 swaps the passes: the first pass after the
  // workspace opens shares its frames with whatever the engine still animates
  // then (overlay scroll bars fading in other areas).
  if (env_size("PM_PAGE_BENCH_COMPACT_FIRST", 0) != 0) std::swap(densities[0], densities[1]);
  // PM_PAGE_BENCH_SETTLE_MS: a pause before the first pass, for those
  // animations to end.
  pm_test::pomper(static_cast<int>(env_size("PM_PAGE_BENCH_SETTLE_MS", 0)));
  for (const auto& [density, row] : densities) {
    w.await("(function () { document.getElementById('density-" + density +
                "').click(); return __pmBanc.nextFrame(); })()",
            10);
    CpuMeter cpu;
    const Json r = w.await("__pmBanc.scroll(" + std::to_string(row) + ", " + std::to_string(o.scroll_passes) +
                               (o.smoke ? ", 20)" : ")"),
                           900);
    const auto rows = w.value("document.querySelectorAll('#message-list .message-row').length");
    std::printf("  %s: list %d px high, %s rows drawn at the end, %zu frames\n", density.c_str(),
                r["height"].get<int>(), rows.dump().c_str(), r["intervals"].size());
    cpu.print(density + " passes", r["intervals"].size(), "frame");
    figure("frame interval (" + density + ")", numbers(r["intervals"]), "ms", "every frame <= 16.7 ms");
    frame_shares("frames against the refresh (" + density + ")", numbers(r["intervals"]));
    figure("redraw of the virtual list (" + density + ")", numbers(r["redraws"]), "ms", "(part of the frame)");
  }
  const auto idle = numbers(w.await("__pmBanc.idleFrames(" + std::string(o.smoke ? "300" : "3000") + ")", 60));
  figure("frame interval, page idle (floor)", idle, "ms", "(for reference)");
  frame_shares("idle frames against the refresh", idle);
  w.await("(function () { document.getElementById('density-comfortable').click(); return __pmBanc.nextFrame(); })()", 10);
  pm_test::capture_fenetre(w.view(), "page-bench-scroll");
  end_of_phase(w);
}

// The pointer moved over the view at (x, y) of the page, no button pressed.
void survoler(WebKitWebView* vue, double x, double y) {
  GtkWidget* widget = GTK_WIDGET(vue);
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  const double zoom = webkit_web_view_get_zoom_level(vue);
  GdkEvent* mv = gdk_event_new(GDK_MOTION_NOTIFY);
  mv->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  mv->motion.time = GDK_CURRENT_TIME;
  mv->motion.x = x * zoom + (gtk_widget_get_has_window(widget) ? 0 : a.x);
  mv->motion.y = y * zoom + (gtk_widget_get_has_window(widget) ? 0 : a.y);
  gdk_event_set_device(mv, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(mv);
  gdk_event_free(mv);
  pm_test::pomper(100);
}

// Snapshots of the list, to compare two builds' pages pixel for pixel (no
// figure): the unified inbox in each density at rest, with a row hovered, with
// another selected (the pointer away, then over it) and scrolled by part of a
// row, each once the overlay scroll bars have faded, then the sidebar and the
// reader's message under the pointer (their scroll bars shown); PNG files written to the
// folder PM_PAGE_BENCH_SHOTS (or the build's test-artefacts/window).
void phase_shots(const Options& o) {
  const std::size_t n = o.smoke ? 300 : o.scroll_messages;
  std::printf("snapshots of the list (%zu messages in the store)\n", n);
  const char* dossier_env = std::getenv("PM_PAGE_BENCH_SHOTS");
  const fs::path dossier = dossier_env && *dossier_env ? fs::path(dossier_env)
                                                       : fs::path(PM_BINARY_DIR) / "test-artefacts" / "window";
  fs::create_directories(dossier);
  Folder folder(n);
  Window w(folder.data());
  open_workspace(w, 60);
  const int attente_ms = o.smoke ? 200 : 6000;
  auto centre = [&](const std::string& expr) {
    const Json r = w.value("(function () { var r = (" + expr + ").getBoundingClientRect();"
                           " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
    return std::make_pair(r[0].get<double>(), r[1].get<double>());
  };
  auto capture = [&](const std::string& nom) {
    w.await("__pmBanc.nextFrame().then(function () { return __pmBanc.nextFrame(); })", 10);
    cairo_surface_t* s = pm_test::capturer(w.view());
    if (!s) fail("no snapshot for " + nom);
    const std::string chemin = (dossier / ("list-" + nom + ".png")).string();
    if (cairo_surface_write_to_png(s, chemin.c_str()) != CAIRO_STATUS_SUCCESS) fail("cannot write " + chemin);
    cairo_surface_destroy(s);
    std::printf("  %s\n", chemin.c_str());
  };
  const std::string rang = "document.querySelectorAll('#message-list .message-row')";
  const auto loin = centre("document.querySelector('.list-title')");
  for (const std::string density : {"comfortable", "compact"}) {
    w.await("(function () { document.getElementById('density-" + density +
                "').click(); return __pmBanc.nextFrame(); })()",
            10);
    survoler(w.view(), loin.first, loin.second);
    pm_test::pomper(attente_ms);
    capture(density + "-rest");
    const auto survole = centre(rang + "[2]");
    survoler(w.view(), survole.first, survole.second);
    // The pointer entering the list shows its overlay scroll bar: it has faded
    // again by then.
    pm_test::pomper(attente_ms);
    capture(density + "-hover");
    const auto choisi = centre(rang + "[3].querySelector('.message-subject')");
    survoler(w.view(), choisi.first, choisi.second);
    w.value("(" + rang + "[3].querySelector('.message-btn').click(), 0)");
    if (!w.wait_for(rang + "[3].classList.contains('message-selected')", 10)) fail("the row clicked was not selected");
    survoler(w.view(), loin.first, loin.second);
    pm_test::pomper(attente_ms);
    capture(density + "-selected");
    survoler(w.view(), choisi.first, choisi.second);
    pm_test::pomper(attente_ms);
    capture(density + "-selected-hover");
    survoler(w.view(), loin.first, loin.second);
    w.value("(document.getElementById('message-list').scrollTop = 5 * " +
            std::to_string(density == "compact" ? 56 : 94) + " + 37, 0)");
    pm_test::pomper(attente_ms);
    capture(density + "-scrolled");
    w.value("(document.getElementById('message-list').scrollTop = 0, 0)");
  }
  // The sidebar and the reader's message under the pointer, where their scroll
  // bars show: 1.5 s after the pointer arrives, when the engine's overlay bars
  // are fully shown and not yet fading.
  for (const auto& [nom, zone] : {std::pair<std::string, std::string>{"sidebar-hover", "document.getElementById('sidebar')"},
                                  {"reader-hover", "document.getElementById('email-frame')"}}) {
    survoler(w.view(), loin.first, loin.second);
    pm_test::pomper(attente_ms);
    const auto p = centre(zone);
    survoler(w.view(), p.first, p.second);
    pm_test::pomper(o.smoke ? 200 : 1400);
    capture(nom);
  }
  end_of_phase(w);
}

void phase_search(const Options& o) {
  const std::size_t n = o.smoke ? 300 : o.search_messages;
  std::printf("search as you type (%zu messages)\n", n);
  Folder folder(n);
  Window w(folder.data());
  open_workspace(w, 120);
  const std::vector<std::string> words =
      o.smoke ? std::vector<std::string>{"pro"}
              : std::vector<std::string>{"projet", "rapport", "budget", "facture", "réunion", "livraison"};
  std::vector<double> to_frame, to_painted, latency;
  // Summed over the keys only (each key to its answer painted), not over the
  // clearing of the field between words.
  double web_cpu = 0, self_cpu = 0;
  const auto web_pids = web_processes();
  const int web_pid = web_pids.empty() ? 0 : web_pids.front();
  for (const auto& word : words) {
    clear_search(w);
    int seen = w.value("__pmBanc.searches.length").get<int>();
    std::string typed;
    for (const gchar* p = word.c_str(); *p; p = g_utf8_next_char(p)) {
      const std::string letter(p, static_cast<const char*>(g_utf8_next_char(p)));
      typed += letter;
      const double web_before = web_pid ? cpu_ms(web_pid) : 0, self_before = cpu_ms(getpid());
      pm_test::taper(w.view(), letter);
      if (!w.wait_for("__pmBanc.searches.length > " + std::to_string(seen) + " && __pmBanc.searches[__pmBanc.searches.length - 1].painted !== null", 120, 5))
        fail("no search answer drawn for " + typed);
      web_cpu += web_pid ? cpu_ms(web_pid) - web_before : 0;
      self_cpu += cpu_ms(getpid()) - self_before;
      const Json rec = w.value("__pmBanc.searches[__pmBanc.searches.length - 1]");
      seen = w.value("__pmBanc.searches.length").get<int>();
      if (rec["query"] != typed) fail("the answer drawn was for " + rec["query"].dump() + ", not " + typed);
      const double answer = rec["answer"].get<double>();
      to_frame.push_back(rec["frame"].get<double>() - answer);
      to_painted.push_back(rec["painted"].get<double>() - answer);
      if (rec["latency"].is_number()) latency.push_back(rec["latency"].get<double>());
      std::printf("    %-12s %4s rows  back end %7.1f ms  answer -> changed %6.1f ms  -> next frame %6.1f ms  -> painted %6.1f ms\n",
                  typed.c_str(), rec["rows"].dump().c_str(), rec["latency"].is_number() ? rec["latency"].get<double>() : -1.0,
                  rec["changed"].get<double>() - answer, rec["frame"].get<double>() - answer,
                  rec["painted"].get<double>() - answer);
    }
  }
  figure("answer -> next frame after the list changed", to_frame, "ms", "<= 50 ms");
  figure("answer -> that frame painted", to_painted, "ms", "<= 50 ms");
  figure("back end latency_ms (beside)", latency, "ms", "(store)");
  // The window's process runs the search itself (the mail engine) besides
  // blending the page's paint.
  const double keys = static_cast<double>(std::max<std::size_t>(to_painted.size(), 1));
  std::printf("  CPU (each key to its answer painted): web process %.0f ms (%.2f ms a key), window's process %.0f ms (%.2f ms a key, the search included)\n",
              web_cpu, web_cpu / keys, self_cpu, self_cpu / keys);
  pm_test::capture_fenetre(w.view(), "page-bench-search");
  end_of_phase(w);
}

void phase_memory(const Options& o) {
  const std::size_t n = o.smoke ? 300 : o.scroll_messages;
  const int walks = o.smoke ? 2 : o.walks;
  std::printf("memory of the web process (%zu messages, %d walks)\n", n, walks);
  Folder folder(n);
  Window w(folder.data());
  open_workspace(w, 60);
  const std::string words = o.smoke ? "['projet'], 2"
                                    : "['projet', 'rapport', 'budget', 'facture', 'réunion', 'client', 'merci',"
                                      " 'contrat', 'livraison', 'planning', 'revue', 'serveur', 'version', 'dossier',"
                                      " 'offre', 'commande', 'voyage', 'agenda', 'question', 'urgent']";
  auto rss = [&] {
    pm_test::pomper(1000);
    const auto pids = web_processes();
    if (pids.empty()) fail("no web process found among the program's children");
    return rss_kib(pids.front());
  };
  const long before = rss();
  std::printf("  web processes: %zu; resident size before the first walk %.1f MiB (%s)\n", web_processes().size(),
              static_cast<double>(before) / 1024, rss_parts(web_processes().front()).c_str());
  // PM_PAGE_BENCH_SMAPS=DIR keeps the web process's mappings after each walk
  // (DIR/walk-N.smaps), to compare where the memory of later walks went.
  const char* smaps_env = std::getenv("PM_PAGE_BENCH_SMAPS");
  const std::string smaps_dir = smaps_env ? smaps_env : "";
  if (!smaps_dir.empty()) fs::create_directories(smaps_dir);
  long first = 0, last = 0;
  std::vector<double> per_walk;
  for (int i = 1; i <= walks; ++i) {
    const auto t = Clock::now();
    const Json stats = w.await("__pmBanc.walk(" + words + ")", 600);
    const long now = rss();
    per_walk.push_back(static_cast<double>(now) / 1024);
    const int pid = web_processes().front();
    if (!smaps_dir.empty())
      std::ofstream(fs::path(smaps_dir) / ("walk-" + std::to_string(i) + ".smaps"))
          << read_file(fs::path("/proc") / std::to_string(pid) / "smaps");
    if (i == 1) {
      first = now;
      std::printf("  walk 1: %d views, %d searches in %.1f s; resident %.1f MiB (%s); page: %d elements, %d frames\n",
                  stats["views"].get<int>(), stats["searches"].get<int>(),
                  std::chrono::duration<double>(Clock::now() - t).count(), static_cast<double>(now) / 1024,
                  rss_parts(pid).c_str(), stats.value("elements", 0), stats.value("frames", 0));
    } else if (i <= 10 || i % 5 == 0 || i == walks) {
      std::printf("  walk %d: resident %.1f MiB (%s); page: %d elements, %d frames\n", i, static_cast<double>(now) / 1024,
                  rss_parts(pid).c_str(), stats.value("elements", 0), stats.value("frames", 0));
    }
    std::fflush(stdout);
    last = now;
  }
  std::printf("  resident after walk 1: %.1f MiB; after walk %d: %.1f MiB; growth %+.1f %% (goal: a few per cent)\n",
              static_cast<double>(first) / 1024, walks, static_cast<double>(last) / 1024,
              100.0 * static_cast<double>(last - first) / static_cast<double>(first));
  const auto highest = std::max_element(per_walk.begin(), per_walk.end());
  std::printf("  highest after walk %d: %.1f MiB (%+.1f %% over walk 1)\n",
              static_cast<int>(highest - per_walk.begin()) + 1, *highest,
              100.0 * (*highest * 1024 - static_cast<double>(first)) / static_cast<double>(first));
  figure("resident size over the walks", per_walk, "MiB", "no growth beyond a few per cent");
  end_of_phase(w);
}

// The web process while messages are opened one after another (clicks on rows
// of the unified inbox of PM_PAGE_BENCH_MESSAGES, each to its message in the
// reader): its resident size after every ten, the growth over the first 50 and
// over the 50 after them (whether each opening keeps something or the growth
// is the engine warming up once), and the session history entries and frames
// the page holds at the end.
void phase_readers(const Options& o) {
  const std::size_t n = o.smoke ? 300 : o.scroll_messages;
  const int batches = o.smoke ? 1 : 10;
  const int per_batch = o.smoke ? 5 : 10;
  std::printf("readers (%zu messages, %d opened)\n", n, batches * per_batch);
  Folder folder(n);
  Window w(folder.data());
  open_workspace(w, 120);
  auto rss = [&] {
    pm_test::pomper(1000);
    const auto pids = web_processes();
    if (pids.empty()) fail("no web process found among the program's children");
    return rss_kib(pids.front());
  };
  pm_test::evaluer(w.view(), R"JS(window.__pmReaders = { seen: new Set(), history0: history.length };
    window.__pmOpen = async function (n) {
      var l = document.getElementById('message-list');
      var seen = __pmReaders.seen;
      for (var k = 0; k < n; k++) {
        var row = null;
        for (var tries = 0; !row && tries < 50; tries++) {
          row = [...l.querySelectorAll('.message-row')].find(function (r) {
            return r.offsetTop >= l.scrollTop && !seen.has(r.querySelector('.message-subject').textContent);
          }) || null;
          if (!row) { l.scrollTop += l.clientHeight; await __pmBanc.nextFrame(); }
        }
        if (!row) break;
        var subject = row.querySelector('.message-subject').textContent;
        seen.add(subject);
        row.querySelector('.message-btn').click();
        subject = subject.replace(/ \(\d+\)$/, '');
        for (var i = 0; i < 5000 && document.getElementById('reader-subject').textContent !== subject; i++)
          await new Promise(function (ok) { setTimeout(ok, 2); });
        await __pmBanc.nextFrame();
      }
      return { opened: seen.size, history: history.length - __pmReaders.history0, frames: window.frames.length };
    }; 0)JS");
  std::vector<long> sizes = {rss()};
  std::printf("    0 opened: resident %.1f MiB (%s)\n", static_cast<double>(sizes.back()) / 1024,
              rss_parts(web_processes().front()).c_str());
  Json r;
  for (int b = 0; b < batches; ++b) {
    r = w.await("__pmOpen(" + std::to_string(per_batch) + ")", 600);
    sizes.push_back(rss());
    std::printf("  %3d opened: resident %.1f MiB (%s)\n", r["opened"].get<int>(), static_cast<double>(sizes.back()) / 1024,
                rss_parts(web_processes().front()).c_str());
    std::fflush(stdout);
  }
  std::printf("  %d messages opened; session history entries added %d; frames in the page %d\n", r["opened"].get<int>(),
              r["history"].get<int>(), r["frames"].get<int>());
  auto mib = [](long kib) { return static_cast<double>(kib) / 1024; };
  const std::size_t half = std::min<std::size_t>(5, sizes.size() - 1);
  std::printf("  web process: first %zu openings %+.1f MiB (goal: at most +10 MiB for 50)", half * per_batch,
              mib(sizes[half] - sizes[0]));
  if (sizes.size() > half + 1)
    std::printf(", next %zu openings %+.1f MiB", (sizes.size() - 1 - half) * per_batch, mib(sizes.back() - sizes[half]));
  std::printf("\n");
  end_of_phase(w);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One launch on an empty data folder: from building the shell and opening the
// engine's state, as the program does at start, to the onboarding screen shown
// and painted. One sample per process (a process holds one application).
void phase_launch(const Options&) {
  Folder folder(0);
  const auto t0 = Clock::now();
  Window w(folder.data(), true);
  w.open();
  if (!w.wait_for("document.body.dataset.mode === 'onboarding'", 60, 5)) fail("the onboarding screen never showed");
  w.await("__pmBanc.nextFrame()", 10);
  std::printf("  sample: launch -> onboarding painted %.1f ms\n", ms_since(t0));
  end_of_phase(w);
}

// A start on a store with accounts (the generated store of
// PM_PAGE_BENCH_MESSAGES): from building the shell to the first row selected
// and the reader filled, painted.
void phase_restart(const Options& o) {
  const std::size_t n = o.smoke ? 300 : o.scroll_messages;
  Folder folder(n);
  const auto t0 = Clock::now();
  const double t0_epoch =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  Window w(folder.data(), true);
  const double built = ms_since(t0);
  w.open();
  const double opened = ms_since(t0);
  const double engine = std::chrono::duration<double, std::milli>(w.engine_ready() - t0).count();
  // The sample ends at that frame's paint on the page's own clock (both
  // clocks count from the epoch), not when this program notices it: its check
  // is evaluated on the page's thread, which is then still busy (the
  // reader's document loading), and came 5-64 ms after the paint (median 14
  // over 32 starts). The check then needs to run only every 100 ms.
  if (!w.wait_for("window.__pmBanc && __pmBanc.start.frame !== null", 120, 100)) fail("the reader never filled");
  const double noticed = ms_since(t0);
  // Where it went: the shell and the engine's state (store opened), the page
  // loaded, then the page's own start-up on its clock placed on this one.
  const Json s = w.value("{ origin: performance.timeOrigin, start: __pmBanc.start }");
  const double nav = s["origin"].get<double>() - t0_epoch;
  const double total = nav + s["start"]["frame"].get<double>();
  std::printf("  sample: restart with accounts (%zu messages) -> reader filled and painted %.1f ms (seen by this program at %.0f ms)\n",
              n, total, noticed);
  const double context = std::chrono::duration<double, std::milli>(w.context_built() - t0).count();
  std::printf("    context built at %.0f ms; shell built %.0f ms; engine state open %.0f ms; navigation start %.0f ms;"
              " load event %.0f ms (window reported loaded %.0f ms); usable %.0f ms; painted %.0f ms\n",
              context, built, engine, nav, nav + s["start"]["load"].get<double>(), opened, nav + s["start"]["usable"].get<double>(),
              nav + s["start"]["frame"].get<double>());
  // The page's loading: the document received, parsed, its scripts run, and
  // its files (style sheets, scripts, typeface), each from request to end.
  const Json timing = w.value(
      "(function () { var n = performance.getEntriesByType('navigation')[0] || {};"
      " return { response: n.responseEnd || 0, interactive: n.domInteractive || 0,"
      " loaded: n.domContentLoadedEventEnd || 0, files: performance.getEntriesByType('resource').map(function (r) {"
      " return [r.name.replace(/^.*\\//, ''), r.startTime, r.responseEnd]; }) }; })()");
  std::printf("    document received %.0f ms; parsed %.0f ms; scripts run (DOMContentLoaded ended) %.0f ms; files:",
              nav + timing["response"].get<double>(), nav + timing["interactive"].get<double>(),
              nav + timing["loaded"].get<double>());
  for (const auto& f : timing["files"])
    std::printf(" %s %.0f-%.0f", f[0].get<std::string>().c_str(), nav + f[1].get<double>(), nav + f[2].get<double>());
  std::printf("\n");
  for (const auto& c : s["start"]["calls"])
    std::printf("      %-28s %6.0f -> %s\n", c["cmd"].get<std::string>().c_str(), nav + c["sent"].get<double>(),
                c["answered"].is_number() ? std::to_string(static_cast<long>(nav + c["answered"].get<double>())).c_str()
                                          : "(not yet)");
  end_of_phase(w);
}

// Two interactions on a store of PM_PAGE_BENCH_MESSAGES: a click on a row to
// its message in the reader, painted; and the last key of a word typed in the
// search field to the list of its answer, painted (the page's pause before a
// search included, as a user feels it). Page clock.
void phase_interactions(const Options& o) {
  const std::size_t n = o.smoke ? 300 : o.scroll_messages;
  std::printf("interactions (%zu messages)\n", n);
  Folder folder(n);
  Window w(folder.data());
  open_workspace(w, 120);
  const int clicks = o.smoke ? 3 : o.clicks;
  const Json c = w.await(R"JS((async function (n) {
    var out = [];
    for (var k = 0; k < n; k++) {
      var rows = document.querySelectorAll('#message-list .message-row');
      var row = rows[(k * 7 + 1) % Math.min(rows.length, 12)];
      var subject = row.querySelector('.message-subject').textContent.replace(/ \(\d+\)$/, '');
      var t = performance.now();
      delete __pmBanc.answered.mail_get_message_detail;
      // The reader is shown once its subject is written and the message's
      // document has loaded in the reader's fresh frame, that frame being the
      // one shown (its last load event, seen by the page in the capture phase,
      // may come before the frame takes the reader's id; the frame of the
      // message shown before is not it). Both are awaited as they happen, not
      // polled.
      var avant = document.getElementById('email-frame');
      var filled = null;
      var loaded = null;
      var loads = new Map();
      var pret;
      var shown = new Promise(function (ok) { pret = ok; });
      function check() {
        var cadre = document.getElementById('email-frame');
        if (loaded === null && cadre !== avant && loads.has(cadre)) loaded = loads.get(cadre);
        if (filled !== null && (loaded !== null || cadre === avant)) pret();
      }
      var seen = new MutationObserver(function () {
        if (filled === null && document.getElementById('reader-subject').textContent === subject) {
          filled = performance.now();
          check();
        }
      });
      seen.observe(document.getElementById('reader-subject'), { childList: true, characterData: true, subtree: true });
      var onLoad = function (ev) {
        if (ev.target && ev.target.tagName === 'IFRAME' && ev.target !== avant) {
          loads.set(ev.target, performance.now());
          check();
        }
      };
      document.addEventListener('load', onLoad, true);
      row.querySelector('.message-btn').click();
      var late = null;
      await Promise.race([shown, new Promise(function (ok) { late = setTimeout(ok, 2000); })]);
      clearTimeout(late);
      seen.disconnect();
      document.removeEventListener('load', onLoad, true);
      var f = await __pmBanc.nextFrame();
      var answer = __pmBanc.answered.mail_get_message_detail;
      out.push({ painted: f.painted - t, answer: answer === undefined ? null : answer - t,
                 filled: filled === null ? null : filled - t, frame: f.frame - t,
                 loaded: loaded === null ? null : loaded - t });
    }
    return out;
  }))JS" + std::string("(") + std::to_string(clicks) + ")",
                         300);
  std::vector<double> painted, answer, filled, loaded, frame;
  for (const auto& x : c) {
    painted.push_back(x["painted"].get<double>());
    if (x["answer"].is_number()) answer.push_back(x["answer"].get<double>());
    if (x["filled"].is_number()) filled.push_back(x["filled"].get<double>());
    if (x["loaded"].is_number()) loaded.push_back(x["loaded"].get<double>());
    frame.push_back(x["frame"].get<double>());
  }
  figure("click on a row -> reader painted", painted, "ms", "<= 100 ms");
  // Where a click goes: the detail's answer in the page, the reader filled
  // (the answer's handler done: its mutations delivered), the message's
  // document loaded in the reader's fresh frame, the next animation frame
  // after both, that frame painted.
  figure("  click -> detail answer in the page", answer, "ms", "(part)");
  figure("  click -> reader filled", filled, "ms", "(part)");
  figure("  click -> message document loaded in its frame", loaded, "ms", "(part)");
  figure("  click -> next animation frame", frame, "ms", "(part)");
  // The slowest clicks beside the median one, step by step: what a slow click
  // spends that the others do not.
  {
    std::vector<std::size_t> order(c.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return c[a]["painted"].get<double>() > c[b]["painted"].get<double>(); });
    auto mark = [](const Json& v) { return v.is_number() ? std::to_string(static_cast<long>(v.get<double>())) : std::string("-"); };
    std::printf("    steps of the slowest clicks (#click: answer / filled / loaded / frame / painted, ms) and the median one:");
    for (std::size_t k = 0; k < order.size() && k < 6; ++k) {
      const Json& x = c[order[k]];
      std::printf(" #%zu: %s/%s/%s/%s/%s", order[k] + 1, mark(x["answer"]).c_str(), mark(x["filled"]).c_str(), mark(x["loaded"]).c_str(),
                  mark(x["frame"]).c_str(), mark(x["painted"]).c_str());
    }
    if (!order.empty()) {
      const Json& x = c[order[order.size() / 2]];
      std::printf("; median %s/%s/%s/%s/%s", mark(x["answer"]).c_str(), mark(x["filled"]).c_str(), mark(x["loaded"]).c_str(),
                  mark(x["frame"]).c_str(), mark(x["painted"]).c_str());
    }
    std::printf("\n");
  }

  pm_test::evaluer(w.view(), "window.__pmKeys = []; document.getElementById('search-input').addEventListener('keydown',"
                             " function () { __pmKeys.push(performance.now()); }, true); 0");
  const std::vector<std::string> words =
      o.smoke ? std::vector<std::string>{"pro"} : std::vector<std::string>{"projet", "rapport", "budget", "facture", "client", "merci"};
  std::vector<double> last_key, after_answer;
  for (const auto& word : words) {
    clear_search(w);
    pm_test::taper(w.view(), word);
    const std::string q = util::Json(word).dump();
    if (!w.wait_for("__pmBanc.searches.some(function (s) { return s.query === " + q + " && s.painted !== null; })", 120, 5))
      fail("no search answer drawn for " + word);
    const Json r = w.value("(function () { var s = __pmBanc.searches.filter(function (s) { return s.query === " + q +
                           "; }).pop(); return { painted: s.painted, answer: s.answer, key: __pmKeys[__pmKeys.length - 1] }; })()");
    last_key.push_back(r["painted"].get<double>() - r["key"].get<double>());
    after_answer.push_back(r["painted"].get<double>() - r["answer"].get<double>());
  }
  figure("last key of a search -> list painted", last_key, "ms", "<= 100 ms (pause of 120 ms included)");
  figure("  its answer in the page -> list painted", after_answer, "ms", "(part)");
  end_of_phase(w);
}

int run_phase(const Options& o) {
  if (o.phase == "start") phase_start(o);
  else if (o.phase == "launch") phase_launch(o);
  else if (o.phase == "restart") phase_restart(o);
  else if (o.phase == "interactions") phase_interactions(o);
  else if (o.phase == "scroll") phase_scroll(o);
  else if (o.phase == "search") phase_search(o);
  else if (o.phase == "memory") phase_memory(o);
  else if (o.phase == "readers") phase_readers(o);
  else if (o.phase == "shots") phase_shots(o);
  else fail("unknown phase " + o.phase);
  std::fflush(stdout);
  return 0;
}

// Each phase in a fresh process of this program.
int run_all(const Options& o, char* self) {
  std::printf("page_bench%s on %ld cores, load average at start: %s", o.smoke ? " --smoke" : "",
              sysconf(_SC_NPROCESSORS_ONLN), read_file("/proc/loadavg").c_str());
  std::fflush(stdout);
  int failed = 0;
  // The launches are one sample per process: several processes each.
  std::vector<const char*> phases = {"start"};
  for (int i = 0; i < (o.smoke ? 1 : 5); ++i) phases.push_back("launch");
  for (int i = 0; i < (o.smoke ? 1 : 5); ++i) phases.push_back("restart");
  for (const char* p : {"interactions", "readers", "scroll", "search", "memory", "shots"}) phases.push_back(p);
  for (const char* phase : phases) {
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      std::vector<const char*> args = {self, "--phase", phase};
      if (o.smoke) args.push_back("--smoke");
      args.push_back(nullptr);
      execv("/proc/self/exe", const_cast<char* const*>(args.data()));
      std::_Exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("phase %s failed (status %d)\n", phase, status);
      ++failed;
    }
  }
  std::printf("load average at the end: %s", read_file("/proc/loadavg").c_str());
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--smoke") o.smoke = true;
    else if (a == "--phase" && i + 1 < argc) o.phase = argv[++i];
    else if (a == "--store" && i + 1 < argc) {
      // The generated store of that many messages (made when missing): its path.
      const std::size_t n = std::strtoul(argv[++i], nullptr, 10);
      if (n == 0) return 2;
      std::printf("%s\n", pm_bench::cached_store_file(n, false, nullptr).c_str());
      return 0;
    } else {
      std::fprintf(stderr, "usage: %s [--smoke] [--phase start|launch|restart|interactions|readers|scroll|search|memory|shots] [--store N]\n", argv[0]);
      return 2;
    }
  }
  o.scroll_messages = env_size("PM_PAGE_BENCH_MESSAGES", o.scroll_messages);
  o.search_messages = env_size("PM_PAGE_BENCH_SEARCH", o.search_messages);
  o.walks = static_cast<int>(env_size("PM_PAGE_BENCH_WALKS", static_cast<std::size_t>(o.walks)));
  o.start_runs = static_cast<int>(env_size("PM_PAGE_BENCH_STARTS", static_cast<std::size_t>(o.start_runs)));
  o.clicks = static_cast<int>(env_size("PM_PAGE_BENCH_CLICKS", static_cast<std::size_t>(o.clicks)));
  if (o.phase.empty()) return run_all(o, argv[0]);
  return run_phase(o);
}
