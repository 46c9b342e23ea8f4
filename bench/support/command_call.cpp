/*
 * Turns the dispatcher's reply channel into a blocking call: the channel fulfils a promise, and
 * the caller waits on its future for the flag and value.
 */
#include "bench/support/command_call.h"

#include <future>
#include <memory>

namespace varnwick::bench {

namespace {

class PromisedReply final : public app::ReplyChannel {
 public:
  explicit PromisedReply(std::shared_ptr<std::promise<std::pair<bool, Json>>> sink) : sink_(std::move(sink)) {}
  // A promise takes one value: a second resolve or reject would throw std::future_error.
  void resolve(Json value) override { sink_->set_value({true, std::move(value)}); }
  void reject(Json value) override { sink_->set_value({false, std::move(value)}); }

 private:
  std::shared_ptr<std::promise<std::pair<bool, Json>>> sink_;
};

}  // namespace

std::pair<bool, Json> call_command(app::Dispatcher& dispatcher, std::string name, Json args) {
  auto sink = std::make_shared<std::promise<std::pair<bool, Json>>>();
  auto answer = sink->get_future();
  app::CommandCall command{std::move(name), std::move(args), std::make_unique<PromisedReply>(sink), nullptr};
  // A command not handled returns here, before get() could wait for a reply.
  if (!dispatcher.dispatch_command(command)) return {false, Json("not handled: " + command.name)};
  return answer.get();
}

}  // namespace varnwick::bench
