// `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)`.
#pragma once

namespace tamsu {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace tamsu
