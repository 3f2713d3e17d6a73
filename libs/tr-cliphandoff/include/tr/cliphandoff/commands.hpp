#pragma once
// The clipboard file commands: offer the files copied here to the other
// computer of a session, paste an offer that came from it into a folder (and
// put the pasted files on the clipboard), and list the offers received; and
// asking for, or answering an ask for, a session's shared folders.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tr/base/json.hpp"
#include "tr/base/result.hpp"
#include "tr/cliphandoff/attachment.hpp"
#include "tr/cliphandoff/clipboard.hpp"
#include "tr/cliphandoff/paste.hpp"
#include <functional>
#include <string_view>

namespace tr::cliphandoff {

// True when the other computer took the offer, false when the clipboard
// holds no file; the error's text otherwise.
base::Result<bool, std::string> send_clipboard_files(HandoffLink& link, Clipboard& clipboard);

// $HOME/Downloads/Tovak Remote (HOME, else USERPROFILE, else the user database).
std::filesystem::path default_paste_folder();
// `dir` when it holds more than white space (used as given), else the default.
std::filesystem::path paste_folder(const std::optional<std::string>& dir);

// {offerId, files, bytes} of the paste; the files are then on the clipboard.
base::Result<base::Json, std::string> paste_clipboard_files(HandoffLink& link, Clipboard& clipboard,
                                                            const std::string& offer_id,
                                                            const std::optional<std::string>& dir);

// The pending offers of a session, oldest first, as OfferSummary objects.
base::Result<base::Json, std::string> clipboard_files_pending(CliphandoffState& state, std::string_view session_id);

// The answer of clipboard_files_send, clipboard_files_paste (sessionId,
// offerId, dir), files_share_ask (sessionId: {token} once the other
// computer's person allowed it), files_share_answer (sessionId, askId,
// allow) or files_share_code (sessionId: {token}, a code for the session's
// other computer that this computer's person hands over themselves),
// arguments in command-table order. A failure the file link broke under is
// said in the program's words (session_files::file_link_failure_text).
base::Result<base::Json, std::string> run_clipboard_command(CliphandoffState& state, Clipboard& clipboard,
                                                            std::string_view name, const std::vector<base::Json>& args);

}  // namespace tr::cliphandoff
