// Deep links as Linux delivers them: the links a process was started with are
// its command-line arguments; links that arrive while it runs come from later
// launches, handed over by the single-instance guard, which calls deliver().
#pragma once

#include <mutex>

#include "platform/facilities.hpp"

namespace platform {

class ArgumentDeepLinks : public DeepLinks {
 public:
  explicit ArgumentDeepLinks(std::vector<std::string> launch_urls)
      : launch_(std::move(launch_urls)) {}

  std::vector<std::string> launch_urls() const override { return launch_; }
  void on_open_urls(Listener listener) override;
  // Hands one batch of links to every listener, in registration order.
  void deliver(const std::vector<std::string>& urls);

 private:
  std::vector<std::string> launch_;
  std::mutex mu_;
  std::vector<Listener> listeners_;
};

}  // namespace platform
