// The durability part's checks: the poisoned refusal and the count of the
// automatic compaction check.
#include "engine/durability.h"

#include "util/io_error.h"

namespace quvelon {

namespace {

// How many counted after-write steps pass between two compaction checks.
constexpr uint64_t kCompactCheckEvery = 64;

}  // namespace

void Durability::check_writable() const {
  if (poisoned_) {
    // The prefix is the one every refusal of a poisoned log carries.
    throw Panic("quvelon: WAL write failed — disk error: an earlier write or sync of the "
                "database files failed, so their state is unknown; open the database again");
  }
}

bool Durability::compaction_check_due() noexcept {
  if (auto_compaction_mode_ != 2 || bulk_ || compacting_) return false;
  if (++write_counter_ < kCompactCheckEvery) return false;
  write_counter_ = 0;
  return true;
}

}  // namespace quvelon
