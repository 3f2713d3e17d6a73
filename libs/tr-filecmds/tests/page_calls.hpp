#pragma once
// The file command tests call through a dispatcher as the page does and
// wait for each answer; a fixture mixes this in and names its dispatcher.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>

#include "tr/base/json.hpp"
#include "tr/ipc/dispatcher.hpp"

namespace tr::filecmds::test {

class PageCalls {
 protected:
  virtual ~PageCalls() = default;
  virtual ipc::Dispatcher& page_dispatcher() = 0;

  ipc::InvokeResult call_raw(std::string_view name, const std::string& args_json) {
    std::promise<ipc::InvokeResult> answer;
    auto fut = answer.get_future();
    page_dispatcher().invoke(ipc::CallContext{}, name, args_json,
                             [&](ipc::InvokeResult r) { answer.set_value(std::move(r)); });
    return fut.get();
  }
  ipc::InvokeResult call(std::string_view name, const base::Json& args = base::Json::object()) {
    return call_raw(name, base::dump_json(args));
  }
  // The answer of a call that must succeed.
  base::Json ok(std::string_view name, const base::Json& args = base::Json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return r.ok ? base::Json::parse(r.json) : base::Json();
  }
  // The error text of a call that must fail.
  std::string err(std::string_view name, const base::Json& args = base::Json::object()) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " answered " << r.json;
    return r.ok ? "" : r.json;
  }
};

}  // namespace tr::filecmds::test
