/*
 * Keeps the set of attached virtual pads, logs their attach, state and detach operations, and
 * passes states on to devices where a factory supplied them. PadLog copies its records under a
 * mutex, so a snapshot can be taken while another thread appends.
 */
#include "tr/gamepad/virtual_pad.hpp"

#include <algorithm>

namespace tr::gamepad {

void PadLog::append(const VirtualPadRecord& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<VirtualPadRecord> PadLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return records_;
}

VirtualPadSet::VirtualPadSet(std::shared_ptr<PadLog> log, std::shared_ptr<PadDeviceFactory> devices)
    : log_(log ? std::move(log) : std::make_shared<PadLog>()), devices_(std::move(devices)) {}

base::Result<void, TooManyPads> VirtualPadSet::ensure_pad(std::uint8_t pad, std::uint8_t kind) {
  // Attaching a pad twice succeeds without a new device or log record, and the kind of the first
  // call stays.
  if (std::find(attached_.begin(), attached_.end(), pad) != attached_.end()) return base::ok_result;
  if (attached_.size() >= kMaxVirtualPads) return base::Err{TooManyPads{}};
  attached_.push_back(pad);
  // Without a factory, or when create fails, the pad stays attached with a null device and counts
  // towards the limit.
  Slot slot{pad, devices_ ? devices_->create(pad, kind) : nullptr};
  slots_.push_back(std::move(slot));
  log_->append(VirtualPadRecord{PadOp::Attach, pad, kind});
  return base::ok_result;
}

void VirtualPadSet::apply_pad_state(std::uint8_t pad, const PadState& state) {
  VirtualPadRecord r{PadOp::State, pad};
  r.buttons = state.buttons;
  r.lx = state.lx, r.ly = state.ly, r.rx = state.rx, r.ry = state.ry;
  r.lt = state.lt, r.rt = state.rt;
  log_->append(r);
  for (auto& slot : slots_) {
    if (slot.pad == pad && slot.device) slot.device->apply(state);
  }
}

void VirtualPadSet::remove_pad(std::uint8_t pad) {
  auto it = std::find(attached_.begin(), attached_.end(), pad);
  if (it == attached_.end()) return;
  attached_.erase(it);
  // Erasing the slot also destroys the pad's device.
  std::erase_if(slots_, [pad](const Slot& s) { return s.pad == pad; });
  log_->append(VirtualPadRecord{PadOp::Detach, pad});
}

}  // namespace tr::gamepad
