#pragma once
// An xcb reply or error, freed when it goes.

#include <cstdlib>
#include <memory>

namespace tr::display::testing {

template <class T>
struct Freed {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed<T>>;

}  // namespace tr::display::testing
