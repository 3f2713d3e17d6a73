#include <sys/socket.h>

#include "tr/link/media_link.hpp"

namespace tr::link {

// Runs on the thread that released the last handle. The link and mesh
// threads hold only the parts they need, never the MediaLink, so neither can
// end up here waiting for itself.
MediaLink::~MediaLink() {
  // Receivers go first: a link or mesh thread waiting for room in one of
  // these queues then finds nobody receiving and moves on to its stop flag.
  media.reset();
  control.reset();
  audio.reset();
  for (auto& lane : lanes) lane.inbound.reset();
  if (mesh) {
    mesh->stop->store(true, std::memory_order_seq_cst);
    mesh_wake(*mesh);
    if (mesh->thread.joinable()) mesh->thread.join();
  }
  stop->store(true, std::memory_order_seq_cst);
  if (link_thread.joinable()) link_thread.join();
  std::vector<std::thread> stopping;
  {
    std::lock_guard lock(pumps_mutex);
    stopping.swap(pumps);
  }
  // Pumps see the flag within one 5 ms wait.
  for (auto& pump : stopping)
    if (pump.joinable()) pump.join();
  // Channels, lanes, path, statistics and the socket go with the members.
}

}  // namespace tr::link
