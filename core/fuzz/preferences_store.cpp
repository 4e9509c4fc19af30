// Any bytes as the preferences store: read, then everything a routing reading and a repair do,
// then written back in the form it was read in, which must read back as the same value.
#include "plist_round_trip.hpp"

#include "platform/plist/plist.hpp"
#include "platform/detail/routing.hpp"
#include "platform/standin/preferences_store.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lq = lanternquill;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto value = lq::platform::plist::read(bytes);
  if (!value || value->get<lq::platform::plist::Dictionary>() == nullptr) {
    return 0;
  }
  auto store =
      lq::platform::standin::PreferencesStore::from_value(*value->get<lq::platform::plist::Dictionary>());
  const auto set = store->current_set();
  if (!set) {
    return 0;
  }
  const auto order = store->service_order(*set);
  const auto functions = lq::platform::standin::load_private_functions();
  if (auto services = store->services(*set)) {
    for (const auto& service : *services) {
      (void)lq::platform::network_service(service, {"en5"}, functions);
      if (service.interface) {
        functions->setter(*service.interface, false);
      }
    }
  }
  store->set_service_order(*set, order.value_or(std::vector<std::string>{}));
  lq::fuzz::check_form(lq::platform::plist::Value(store->root()), lq::platform::plist::form_of(bytes));
  return 0;
}
