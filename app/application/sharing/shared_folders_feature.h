#pragma once

#include <functional>
#include <memory>

#include <QString>

namespace velmora {

class LocalFolderCatalog;
class PreferencesStore;
class RuntimeFilePublisher;
class RuntimeOutboundFileSources;
class SecureAssistantStore;
class SharePicker;
class SharedFolderBookmarkStore;
class SharingApi;
class SignedInAccount;

// This computer's shares on its own side: the catalogue of shared folders with their access
// bookmarks, and the temporary source shares of copies other computers pull.
class SharedFoldersFeature {
 public:
  struct Inputs {
    PreferencesStore* preferences = nullptr;
    SecureAssistantStore* secureStore = nullptr;
    // The screens' folder dialogs; it outlives the feature.
    SharePicker* picker = nullptr;
    const SignedInAccount* account = nullptr;
    // Built after the feature; only called to publish or withdraw a source.
    std::function<SharingApi&()> sharingApi;
    // Ends the LAN and peer-to-peer serving of a withdrawn source at once.
    std::function<void(const QString& localId)> sourceRemoved;
    // Each object's name as it is built, in order.
    std::function<void(const char*)> built;
  };

  static std::unique_ptr<SharedFoldersFeature> create(Inputs inputs);
  ~SharedFoldersFeature();

  LocalFolderCatalog& catalog() { return *catalog_; }
  RuntimeOutboundFileSources& sources() { return *sources_; }

 private:
  SharedFoldersFeature() = default;

  std::unique_ptr<SharedFolderBookmarkStore> bookmarks_;
  std::unique_ptr<LocalFolderCatalog> catalog_;
  std::unique_ptr<RuntimeFilePublisher> publisher_;
  std::unique_ptr<RuntimeOutboundFileSources> sources_;
};

}  // namespace velmora
