// The main thread: the one that opened the display. Every GTK/WebKit call runs
// there; other threads post their work to the main loop and wait for it.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace app {

// Records the calling thread as the main thread.
void marquer_fil_principal();
bool est_fil_principal();

// Posts `travail` to the main loop (default main context) without waiting.
void poster_sur_principal(std::function<void()> travail);

// Runs `fn` on the main thread and waits for its answer; at once when the
// caller is the main thread.
template <class F>
auto sur_principal(F fn) -> decltype(fn()) {
  if (est_fil_principal()) return fn();
  using R = decltype(fn());
  auto promesse = std::make_shared<std::promise<R>>();
  auto futur = promesse->get_future();
  poster_sur_principal([promesse, fn = std::move(fn)]() mutable {
    if constexpr (std::is_void_v<R>) {
      fn();
      promesse->set_value();
    } else {
      promesse->set_value(fn());
    }
  });
  return futur.get();
}

}  // namespace app
