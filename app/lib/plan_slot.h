// The slot in which a two-phase command keeps its one prepared plan between its two calls
// (null when none).
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "app/lib/poison_mutex.h"
#include "engine/core/app_error.h"

namespace varnwick::app {

template <typename Plan>
using PlanSlot = PoisonMutex<std::shared_ptr<const Plan>>;

// Empties the slot: a new preparation leaves no earlier plan usable, also when it fails.
template <typename Plan>
Result<void> clear_plan(PlanSlot<Plan>& slot) {
  auto held = slot.lock();
  if (!held) return std::unexpected(held.error());
  (*held)->reset();
  return {};
}

template <typename Plan>
Result<void> store_plan(PlanSlot<Plan>& slot, std::shared_ptr<const Plan> plan) {
  auto held = slot.lock();
  if (!held) return std::unexpected(held.error());
  **held = std::move(plan);
  return {};
}

// The plan named `plan_id`, taken out whatever follows: a plan is used once, also by a run that
// names another id. INVALID_PLAN when the slot is empty or holds another plan.
template <typename Plan>
Result<std::shared_ptr<const Plan>> take_plan(PlanSlot<Plan>& slot, std::string_view plan_id) {
  std::shared_ptr<const Plan> plan;
  {
    auto held = slot.lock();
    if (!held) return std::unexpected(held.error());
    plan = std::move(**held);
    (*held)->reset();
  }
  if (!plan || plan->plan_id != plan_id) return fail("INVALID_PLAN", "export.invalidPlan");
  return plan;
}

}  // namespace varnwick::app
