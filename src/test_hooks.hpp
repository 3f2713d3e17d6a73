#pragma once
// Switches read from the environment at start, for tests that drive the
// real program from outside. They can only make the program say more, admit
// less or lose what a bad network would; none is set in normal use.
//   TR_TEST_INPUT_LOG=1   every remote input event the host's input sink
//                         takes is also written as one stderr line
//                         ("tovak-remote: input m", "input b0+", "input k+";
//                         keys without their key or modifiers).
//   TR_TEST_ASK_CONSENT=1 every offer the host's chain would admit is put to
//                         the person at this computer first (one-time-code
//                         offers are otherwise admitted without a question).
//   TR_TEST_FILE_LINK_CUT=<path>  while a file is at <path>, every datagram
//                         a session's files channel receives is dropped, as
//                         a lane that loses everything would (the channel's
//                         table then fails while the picture goes on);
//                         read where the channel's link ends are made
//                         (cliphandoff_engine_links.cpp).

#include <memory>
#include <string>

#include "tr/engine/gate.hpp"
#include "tr/session/input.hpp"

namespace tr::app {

bool test_input_log_enabled();
bool test_ask_consent_enabled();

// The stderr text of one event ("m", "b<button><+|->", "s<dx>,<dy>", "k<+|->").
std::string input_event_log_text(const session::InputEvent& event);

// `sink` with each event also logged; a null sink stays null.
std::shared_ptr<session::InputSink> logged_input_sink(std::shared_ptr<session::InputSink> sink);

// `chain`, with its Pass turned into an Ask of `timeout_s` seconds.
std::shared_ptr<engine::IncomingGate> ask_after_chain(std::shared_ptr<engine::IncomingGate> chain,
                                                      std::uint64_t timeout_s);

}  // namespace tr::app
