// Any JSON value read as each record: a record that reads is written, and what
// is written reads back as the same record (unless it holds an infinity, which
// is written as null and refused on purpose).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tr/collab/records.hpp"

namespace {

template <class T, class Read, class Write>
void check(const tr::base::Json& json, Read read, Write write) {
  auto first = read(json);
  if (!first.ok()) return;
  std::string text;
  write(text, *first);
  auto reparsed = tr::base::parse_json(text, 127);
  if (!reparsed.ok()) __builtin_trap();
  auto second = read(*reparsed);
  if (!second.ok()) return;  // an infinity became null
  if (!(*second == *first)) __builtin_trap();
  std::string again;
  write(again, *second);
  if (again != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tr::collab;
  auto json = tr::base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size), 127);
  if (!json.ok()) return 0;
  check<Op>(*json, read_op, write_op);
  check<OpKind>(*json, read_op_kind, write_op_kind);
  check<Presence>(*json, read_presence, write_presence);
  check<Setting>(*json, read_setting, write_setting);
  check<Attachment>(*json, read_attachment, write_attachment);
  check<PairList>(*json, read_pair_list, write_pair_list);
  check<std::vector<Op>>(*json, read_ops, write_ops);
  return 0;
}
