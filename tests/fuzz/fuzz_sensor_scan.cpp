// What a scan makes of advertisements from the air: service data of any
// length under either service, present or not. The MAC is three characters a
// byte less one, upper-case hex joined by ":", ours taken before the other's
// reversed; the service-data text is two lower-case digits a byte.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/worker/sensor_scan.hpp"
#include "fuzz_input.hpp"

using namespace sensor::core::worker;

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sensor::fuzzing::FuzzInput in(data, size);
  const std::uint8_t flags = in.byte();
  const Bytes service = in.chunk();
  const Bytes rfstar = in.chunk();
  const std::optional<Bytes> service_data = (flags & 1) ? std::optional<Bytes>(service) : std::nullopt;
  const std::optional<Bytes> rfstar_data = (flags & 2) ? std::optional<Bytes>(rfstar) : std::nullopt;
  const std::optional<std::string> mac = sensor_mac(service_data, rfstar_data);
  check(mac.has_value() == (service_data || rfstar_data));
  if (mac) {
    const Bytes used = service_data ? service : rfstar;
    check(mac->size() == (used.empty() ? 0 : used.size() * 3 - 1));
    for (std::size_t i = 0; i < mac->size(); ++i) {
      const char c = (*mac)[i];
      check(i % 3 == 2 ? c == ':' : (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')));
    }
  }
  const std::string text = lower_hex(in.rest());
  check(text.size() == in.rest().size() * 2);
  const auto chip = chip_profile(flags & 4, flags & 8);
  check(chip.has_value() == ((flags & 12) != 0));
  return 0;
}
