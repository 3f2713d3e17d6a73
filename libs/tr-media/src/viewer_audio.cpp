/*
 * Takes the worker out of the slot first, then raises its stop flag and joins its thread, so a
 * repeated call finds nothing.
 */
#include "tr/media/viewer_audio.hpp"

namespace tr::media {

void stop_audio_worker(AudioSlot& slot) {
  std::optional<AudioWorker> worker =
      slot.with([](std::optional<AudioWorker>& w) { return std::exchange(w, std::nullopt); });
  if (!worker) return;
  if (worker->stop) worker->stop->store(true, std::memory_order_seq_cst);
  if (worker->thread.joinable()) worker->thread.join();
}

}  // namespace tr::media
