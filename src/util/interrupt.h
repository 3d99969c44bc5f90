// Stopping a long call at its caller's request.
//
// A caller that can be asked to stop (the Python binding, on Ctrl-C) installs an
// InterruptCheck on its own thread for the length of one call, with an InterruptScope. The
// engine's long loops call `interrupt_point()` between whole units of work (a morsel of a
// scan, a block of put_many's pairs, a stage of a compaction), where stopping leaves nothing
// half-done. On the thread that installed the check a point asks the check; on a worker of
// the pool running a chunk of the call (`run_chunks` relays the scope to it) a point only
// reads whether the calling thread was told to stop. Once told, every later point of the
// call throws `Interrupted` too, so the call unwinds as it does for any other failure: a read
// leaves nothing behind, and a write keeps what it keeps after any other failure.
//
// An InterruptShield turns the points of its thread off for its lifetime (and for the chunks
// that thread relays): the upkeep that follows a write already made, which must run to its
// end, runs under one. With no scope installed (the C++ tests, replay at open) a point costs
// a thread-local load.
#pragma once

#include <atomic>

namespace quvelon {

// Thrown by interrupt_point. Deliberately not a std::exception: the handlers that turn errors
// into messages, or skip a failed entry and go on, must let it through.
struct Interrupted {};

class InterruptCheck {
 public:
  virtual ~InterruptCheck() = default;
  // True when the call should stop now. Called only on the thread that installed it.
  virtual bool stop_requested() = 0;
};

// Installs `check` on the current thread until destroyed; scopes nest. `check` must outlive
// the scope.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptCheck& check);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Whether a point of this call has thrown Interrupted.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

 private:
  friend void interrupt_point();
  friend class InterruptRelay;
  InterruptCheck& check_;
  std::atomic<bool> stopped_{false};
  InterruptScope* outer_;
  bool outer_owned_;
  int outer_shield_;
};

// Throws Interrupted when the current call was asked to stop (see above).
void interrupt_point();

// Turns the current thread's points off until destroyed.
class InterruptShield {
 public:
  InterruptShield();
  ~InterruptShield();
  InterruptShield(const InterruptShield&) = delete;
  InterruptShield& operator=(const InterruptShield&) = delete;
};

// The scope a worker chunk of the current call answers to: null when none is installed or the
// thread is shielded.
InterruptScope* interrupt_scope_to_relay();

// Whether interrupt points on this thread ask a check (a scope installed here, no shield):
// a thread that waits for workers of its call may then keep asking while it waits.
bool interrupt_asks_here();

// Makes `scope` (from interrupt_scope_to_relay on the calling thread) the current thread's
// for one chunk of work, as a reader of its stop flag; restores the thread's own state after.
// On the calling thread itself it changes nothing.
class InterruptRelay {
 public:
  explicit InterruptRelay(InterruptScope* scope);
  ~InterruptRelay();
  InterruptRelay(const InterruptRelay&) = delete;
  InterruptRelay& operator=(const InterruptRelay&) = delete;

 private:
  bool active_ = false;
  InterruptScope* saved_scope_ = nullptr;
  bool saved_owned_ = false;
  int saved_shield_ = 0;
};

}  // namespace quvelon
