#include "util/interrupt.h"

namespace quvelon {
namespace {

// The scope the current thread answers to, whether this thread installed it (and so may ask
// its check), and how many shields are up.
thread_local InterruptScope* t_scope = nullptr;
thread_local bool t_owned = false;
thread_local int t_shield = 0;

}  // namespace

InterruptScope::InterruptScope(InterruptCheck& check)
    : check_(check), outer_(t_scope), outer_owned_(t_owned), outer_shield_(t_shield) {
  t_scope = this;
  t_owned = true;
  t_shield = 0;
}

InterruptScope::~InterruptScope() {
  t_scope = outer_;
  t_owned = outer_owned_;
  t_shield = outer_shield_;
}

void interrupt_point() {
  InterruptScope* const scope = t_scope;
  if (scope == nullptr || t_shield != 0) return;
  if (scope->stopped()) throw Interrupted{};
  if (t_owned && scope->check_.stop_requested()) {
    scope->stopped_.store(true, std::memory_order_relaxed);
    throw Interrupted{};
  }
}

InterruptShield::InterruptShield() { ++t_shield; }
InterruptShield::~InterruptShield() { --t_shield; }

InterruptScope* interrupt_scope_to_relay() { return t_shield != 0 ? nullptr : t_scope; }

bool interrupt_asks_here() { return t_scope != nullptr && t_owned && t_shield == 0; }

InterruptRelay::InterruptRelay(InterruptScope* scope) {
  if (t_scope == scope && (scope == nullptr || t_shield == 0)) return;
  active_ = true;
  saved_scope_ = t_scope;
  saved_owned_ = t_owned;
  saved_shield_ = t_shield;
  t_scope = scope;
  // A worker reads the flag only; the calling thread, shielded, relays no scope.
  t_owned = false;
  t_shield = 0;
}

InterruptRelay::~InterruptRelay() {
  if (!active_) return;
  t_scope = saved_scope_;
  t_owned = saved_owned_;
  t_shield = saved_shield_;
}

}  // namespace quvelon
