// The application handle through which commands send events to the front end.
#pragma once

#include <string_view>

#include "engine/core/app_error.h"  // Json

namespace varnwick::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Queues `payload` for every listener of `event`; events of one sender arrive in order.
  // Callable from any thread; never blocks on the front end.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace varnwick::app
