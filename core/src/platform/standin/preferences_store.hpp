// The network preferences store: one property-list file (XML or binary) holding the current
// network set, its services and service order, and each service's interface. Opening reads a
// private copy; the accessors read and edit that copy; a commit rewrites the file atomically, in
// the form it was read in, under a lock, and refuses when the file changed since it was read.
// Keys it does not touch are kept as they were. A symbolic link at the store's path stays: the
// file it leads to is the one rewritten and locked.
//
// The file's shape (every other key is carried through untouched):
//
//   CurrentSet       "/Sets/<set id>"
//   NetworkServices  { <service id>: { UserDefinedName: service name,
//                                      __INACTIVE__: present when the service is disabled,
//                                      Interface: { DeviceName: BSD name,
//                                                   UserDefinedName: display name,
//                                                   DisableUntilNeeded: 0 or 1 } } }
//   Sets             { <set id>: { Network: { Service: { <service id>: {...} },
//                                             Global: { IPv4: { ServiceOrder: [ids] } } } } }
#pragma once

#include "os/os.hpp"
#include "platform/plist/plist.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lanternquill::platform::standin {

class PreferencesStore;

/// The interface of one service, as read from the store that `store` points at.
struct NetworkInterface {
  PreferencesStore* store = nullptr;  // the copy it belongs to; outlives the handle
  std::string service_id;
  std::optional<std::string> bsd_name;
  std::optional<std::string> display_name;
};

/// One service of a network set.
struct Service {
  std::string id;
  std::optional<std::string> name;
  bool enabled = true;
  std::optional<NetworkInterface> interface;
};

/// A network set, by its id.
struct NetworkSet {
  std::string id;
};

/// Holds the store's lock until destroyed: a flock on "<file>.lock" beside the store's file
/// (the file a symbolic link at the store's path leads to, so that every spelling of one store
/// shares one lock).
class StoreLock {
 public:
  /// Waits for the lock of the store at `store`, which must exist. The lock file is made when
  /// missing and never followed when it is a symbolic link.
  static Result<StoreLock> acquire(const std::filesystem::path& store);

  /// The store's path as given.
  [[nodiscard]] const std::filesystem::path& store() const noexcept { return store_; }
  /// The file behind it, every symbolic link resolved.
  [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

 private:
  StoreLock(std::filesystem::path store, std::filesystem::path file, os::Fd fd)
      : store_(std::move(store)), file_(std::move(file)), fd_(std::move(fd)) {}

  std::filesystem::path store_;
  std::filesystem::path file_;
  os::Fd fd_;  // closing the only descriptor releases the flock
};

/// A private copy of the preferences store. Not thread-safe: one copy per caller; several
/// copies of one file may live at once, in any threads and processes.
class PreferencesStore {
 public:
  /// Reads the file at `path`. Fails when it cannot be read, is not a property list or its top
  /// value is not a dictionary.
  static Result<std::unique_ptr<PreferencesStore>> open(const std::filesystem::path& path);
  /// A copy without a file, for readers of a value already in hand; it cannot be committed.
  static std::unique_ptr<PreferencesStore> from_value(plist::Dictionary root);

  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;
  ~PreferencesStore();

  /// The set named by CurrentSet, when it exists.
  [[nodiscard]] std::optional<NetworkSet> current_set() const;
  /// The set's services in the order its Service dictionary lists them; an entry whose service
  /// record is missing is left out. Nothing when the set has no Service dictionary.
  [[nodiscard]] std::optional<std::vector<Service>> services(const NetworkSet& set);
  /// The set's service ids in service order (entries that are not text, and an id listed
  /// again, are left out); nothing when the set has no service order.
  [[nodiscard]] std::optional<std::vector<std::string>> service_order(const NetworkSet& set) const;
  /// Replaces the set's service order.
  bool set_service_order(const NetworkSet& set, const std::vector<std::string>& ids);

  /// The "Disable unless needed" value of a service's interface, when it has one.
  [[nodiscard]] std::optional<plist::Value> disable_until_needed(std::string_view service_id) const;
  /// Sets the "Disable unless needed" value of a service's interface.
  bool set_disable_until_needed(std::string_view service_id, bool on);

  /// The text of the latest failed edit, as the system's last-error text.
  [[nodiscard]] const std::string& last_error() const noexcept { return last_error_; }
  void set_last_error(std::string text) { last_error_ = std::move(text); }

  /// Writes the copy back in the form it was read in: under the store's lock, fails when the
  /// file no longer holds what was read; otherwise replaces the file behind the store's path
  /// atomically ("{name}.tmp" beside it, synced, renamed over it), keeping its mode. Afterwards
  /// the copy counts as read from what it wrote.
  Result<void> commit();
  /// The same, under a lock the caller already holds for this store.
  Result<void> commit(const StoreLock& held);

  [[nodiscard]] const plist::Dictionary& root() const noexcept { return root_; }
  /// The form the file was read in, and is written in.
  [[nodiscard]] plist::Form form() const noexcept { return form_; }

 private:
  PreferencesStore(std::optional<std::filesystem::path> path, std::string read,
                   plist::Dictionary root, plist::Form form);

  [[nodiscard]] const plist::Dictionary* set_network(const NetworkSet& set) const;
  [[nodiscard]] plist::Dictionary* interface_record(std::string_view service_id);

  std::optional<std::filesystem::path> path_;
  std::string read_;  // the file's bytes as read, to tell whether someone else wrote it since
  plist::Dictionary root_;
  plist::Form form_;
  std::string last_error_;
};

/// The error text of a commit refused because the store changed since it was read.
inline constexpr std::string_view store_changed_text =
    "the preferences store changed since it was read";

}  // namespace lanternquill::platform::standin
