/*
 * Adjusts a shared bandwidth figure with atomics. back_off halves it down to a floor and marks
 * congestion; grow adds one step, up to a ceiling, only when no congestion was marked since its
 * last call; pace turns a send size into a wait.
 */
#include "screen/budget.h"

#include <algorithm>

#include "core/log.h"

namespace tandro {

Cut back_off(const Budget& budget) {
  budget->congested.store(true);
  uint64_t b = budget->bandwidth.load();
  uint64_t cut;
  // A failed exchange reloads `b`, so the cut is recomputed from the latest figure and `before` is
  // the value actually replaced.
  do {
    cut = std::max(b / 2, Budget::kFloor);
  } while (!budget->bandwidth.compare_exchange_weak(b, cut));
  return {b, cut};
}

void log_back_off(const Cut& cut) {
  if (cut.before <= Budget::kFloor) return;
  log::out("budget", "затор, снижаю: {} КБ/с -> {} КБ/с", cut.before / 1024, cut.after / 1024);
}

void grow(const Budget& budget, uint64_t rate) {
  // The flag is cleared even when this call skips growth, so the first grow after a back-off never
  // raises the figure.
  bool was_congested = budget->congested.exchange(false);
  if (rate < Budget::kMinRate || was_congested) return;
  uint64_t b = budget->bandwidth.load();
  while (!budget->bandwidth.compare_exchange_weak(b, std::min(b + Budget::kStep, Budget::kCeiling))) {
  }
}

uint64_t window_rate(uint64_t bytes, uint64_t window_ms) {
  return window_ms == 0 ? 0 : bytes * 1000 / window_ms;
}

std::chrono::milliseconds pace(const Budget& budget, uint64_t bytes) {
  // A bandwidth of 0 is never set; treat it as the slowest road rather than divide by it.
  uint64_t bandwidth = std::max<uint64_t>(budget->bandwidth.load(), 1);
  // 100000 bytes at 1000000 bytes/s gives 100 ms; the wait never exceeds 200 ms.
  uint64_t need = bytes * 1000;
  if (need < bandwidth) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::min<uint64_t>(need / bandwidth, 200));
}

BudgetFigures collect(const Budget& budget) {
  // The byte counters are read and zeroed in one step, so each call reports the bytes since the
  // previous one.
  return {budget->bandwidth.load() / 1024, budget->direct_bytes.exchange(0) / 1024,
          budget->relay_bytes.exchange(0) / 1024};
}

}  // namespace tandro
