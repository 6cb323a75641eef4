/*
 * Gives the test model its type tags, bundle equality and printed forms. Arguments and packets are
 * variants, so the work is done by visitors that choose a case by the type held. Printing a packet
 * goes to the message or bundle printer, and a bundle prints its elements as packets again, so
 * nested bundles recurse.
 */
#include "tests/support/OscValue.h"

#include <iomanip>
#include <sstream>

namespace osc_test {

namespace {

// Merges a set of lambdas into one visitor. The using declaration puts their call operators into
// one overload set; without it the call would be ambiguous.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Keep the bool and char cases when editing: without them the call would still compile, because
// both promote to int and would yield 'i'. A bool has no tag of its own, as its value selects 'T'
// or 'F'.
char Arg::tag() const {
  return std::visit(Overloaded{
                        [](std::int32_t) { return 'i'; },
                        [](float) { return 'f'; },
                        [](const std::string&) { return 's'; },
                        [](const Blob&) { return 'b'; },
                        [](std::int64_t) { return 'h'; },
                        [](double) { return 'd'; },
                        [](TimeTag) { return 't'; },
                        [](char) { return 'c'; },
                        [](bool b) { return b ? 'T' : 'F'; },
                        [](Nil) { return 'N'; },
                        [](Infinitum) { return 'I'; },
                        [](const Symbol&) { return 'S'; },
                        [](Rgba) { return 'r'; },
                        [](Midi) { return 'm'; },
                        [](ArrayBegin) { return '['; },
                        [](ArrayEnd) { return ']'; },
                    },
                    value);
}

// Array markers count as arguments here, so 1, ArrayBegin, 2, ArrayEnd gives "i[i]".
std::string Message::typeTags() const {
  std::string tags;
  for (const Arg& a : args) tags += a.tag();
  return tags;
}

// Element order matters, and nested bundles are compared by recursion through the variant.
bool Bundle::operator==(const Bundle& other) const {
  return timeTag == other.timeTag && elements == other.elements;
}

namespace {

// Enough digits to tell any two floats or doubles apart, without changing the caller's stream.
template <class T>
std::string exactly(T v, int digits) {
  // With 9 digits 0.1f prints as 0.100000001, while 1.5 stays 1.5 because trailing zeros are
  // dropped.
  std::ostringstream text;
  text << std::setprecision(digits) << v;
  return text.str();
}

}  // namespace

// Suffixes keep equal numbers of different types apart: 1, 1f, 1h and 1d. Each hex value is
// followed by a return to decimal, since the setting sticks to the stream and a later 16 would
// print as 10.
std::ostream& operator<<(std::ostream& os, const Arg& arg) {
  std::visit(Overloaded{
                 [&](std::int32_t v) { os << v; },
                 [&](float v) { os << exactly(v, 9) << 'f'; },
                 [&](const std::string& v) { os << std::quoted(v); },
                 [&](const Blob& v) { os << "blob(" << v.bytes.size() << " bytes)"; },
                 [&](std::int64_t v) { os << v << 'h'; },
                 [&](double v) { os << exactly(v, 17) << 'd'; },
                 [&](TimeTag v) { os << "time(0x" << std::hex << v.value << std::dec << ')'; },
                 [&](char v) { os << "'" << v << "'"; },
                 [&](bool v) { os << (v ? "true" : "false"); },
                 [&](Nil) { os << "nil"; },
                 [&](Infinitum) { os << "inf"; },
                 [&](const Symbol& v) { os << "symbol(" << std::quoted(v.text) << ')'; },
                 [&](Rgba v) { os << "rgba(0x" << std::hex << v.value << std::dec << ')'; },
                 [&](Midi v) { os << "midi(0x" << std::hex << v.value << std::dec << ')'; },
                 [&](ArrayBegin) { os << '['; },
                 [&](ArrayEnd) { os << ']'; },
             },
             arg.value);
  return os;
}

std::ostream& operator<<(std::ostream& os, const Message& message) {
  os << message.address;
  for (const Arg& a : message.args) os << ' ' << a;
  return os;
}

std::ostream& operator<<(std::ostream& os, const Bundle& bundle) {
  os << "#bundle(0x" << std::hex << bundle.timeTag.value << std::dec << ") {";
  // Only the first element follows a plain space, giving "{ /a 1; /b 2 }"; an empty bundle prints
  // "{ }".
  const char* separator = " ";
  for (const Packet& p : bundle.elements) {
    os << separator << p;
    separator = "; ";
  }
  return os << " }";
}

std::ostream& operator<<(std::ostream& os, const Packet& packet) {
  // The exact overload for the held type wins over converting it back to a Packet, which would
  // recurse without end.
  std::visit([&](const auto& p) { os << p; }, packet);
  return os;
}

}  // namespace osc_test
