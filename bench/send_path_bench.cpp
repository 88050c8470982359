// Send latency: from mail_queue_send (undo delay 0) to the "250" of the local
// Postfix, as the outbox worker records it, over 50 sends. Goal: median and
// p95 at most 1.5 s. Starts a private Dovecot + Postfix (needs root, like the
// peer tests).
//
//   send_path_bench [count]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "mail_v2/commands/args.hpp"
#include "mail_v2/engine/outbox_worker.hpp"
#include "mail_v2/engine/state.hpp"
#include "peer_bench_setup.hpp"

using namespace mail_v2::commands;
using Clock = std::chrono::steady_clock;

// Sends messages one at a time through the queue command, times each until its outbox row reads
// "sent", then prints the spread. The servers, the account, the services and the worker must be up
// before the first send, because this thread only watches the status and never advances it. Each
// send waits for the one before, so no time includes a backlog. A failed send ends the run without
// figures.
int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 50;
  auto bench = bench_support::start_peer_bench([](mail_v2::db::NewAccountRecord& rec) {
    rec.auto_save_sent_by_server = true;  // the SMTP exchange alone is measured
    rec.sync_status = "connected";
  });
  if (!bench) return 1;
  const auto& p = bench->peers->env();
  // Points into the optional that bench owns, so bench must outlive it.
  MailState* st = &*bench->state;
  const auto& rec = bench->account;

  auto app = std::make_shared<platform::RecordingAppHandle>();
  Services services(app);
  services.manage(*st);
  spawn_outbox_worker(app, *st);
  const CommandEntry* queue = mail_registry().find("mail_queue_send");

  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const std::string args = R"({"account_id":")" + rec.id + R"(","to":[{"name":"Bob","email":")" + p.bob.address +
                             R"("}],"subject":"Mesure )" + std::to_string(i) +
                             R"(","body_text":"Bonjour","undo_delay_secs":0})";
    std::string answer;
    bool ok = false;
    const auto t0 = Clock::now();
    // The callback fills this round's locals by reference, and ok is read straight after
    // run_in_frame: without an answer by then it stays false and the run stops.
    Invocation inv{"mail_queue_send", args, false, [&](bool r, const std::string& j) { ok = r, answer = j; }};
    run_in_frame(*queue, services, inv);
    if (!ok) {
      std::fprintf(stderr, "queue failed: %s\n", answer.c_str());
      return 1;
    }
    const std::string id = util::Json::parse(answer)["id"].get<std::string>();
    // A failed read or any other status means another look after the pause, which makes each time
    // coarse by about 1 ms.
    for (;;) {
      auto item = st->main_db()->get_outbox_item(id);
      if (item && *item && (*item)->status == "sent") break;
      if (item && *item && (*item)->status == "failed") {
        std::fprintf(stderr, "send failed: %s\n", (*item)->last_error_fr.value_or("").c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Nearest rank in the sorted times: with 50 sends, 0.5 gives 0.5 * 49 + 0.5 = index 25, and 0.95
  // gives 47.05, cut to 47.
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  std::printf("queue (undo 0) -> SMTP 250 at the local Postfix, %d sends: median %.1f ms, p95 %.1f ms, max %.1f ms "
              "(goal <= 1500 ms)\n",
              count, at(0.5), at(0.95), ms.back());
  return 0;
}
