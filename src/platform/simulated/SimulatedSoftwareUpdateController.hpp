#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/BundleInfo.hpp"
#include "foundation/Logger.hpp"
#include "foundation/NoticeSubscription.hpp"
#include "foundation/Paths.hpp"
#include "foundation/UserDefaults.hpp"
#include "platform/SoftwareUpdateController.hpp"
#include "platform/SoftwareUpdateDelegate.hpp"
#include "runtime/Error.hpp"

namespace zavrino::platform {

/// Why the software-update framework cannot go on.
class SoftwareUpdateError : public Error {
  public:
    using Error::Error;
};

/// The software-update framework of this platform. It keeps its settings in the application's user
/// defaults under the keys of SoftwareUpdateController and its configuration in the bundle's
/// information property list; it has no feed client of its own, so a check records its date and finds
/// nothing. An update is brought in by `offerUpdate`: from a test, or from the control tool through
/// `watchOffers`, which takes only offers signed with the key the information property list names.
/// Then the framework asks the delegate to postpone the relaunch, installs, and relaunches through
/// `relaunch`. Used on the main thread only; change notices are delivered on that thread, synchronously.
class SimulatedSoftwareUpdateController final : public SoftwareUpdateController, private SoftwareUpdater {
  public:
    SimulatedSoftwareUpdateController(UserDefaults& defaults, BundleInfo info,
                                      SoftwareUpdateDelegate& delegate, std::function<Date()> now,
                                      std::function<void()> relaunch,
                                      Logger logger = Logger("com.quillmarsh.zavrino", "SoftwareUpdate"));
    ~SimulatedSoftwareUpdateController() override;

    /// Fails unless the information property list names a feed address and a public key.
    void startUpdater() override;
    SoftwareUpdater& updater() override { return *this; }
    void checkForUpdates() override;

    // The machine's side.
    bool started() const { return started_; }
    /// A downloaded update is ready: the framework asks the delegate whether to postpone the relaunch.
    void offerUpdate();
    /// Takes the updates that the control tool offers on the machine under `paths`: each offer, once
    /// `post` has brought it to the main thread, becomes `offerUpdate` when its signature verifies and
    /// the updater has started; any other offer is dropped with a line in the log. Ends with the
    /// controller.
    void watchOffers(const Paths& paths, std::function<void(std::function<void()>)> post);
    /// The framework gives the update up (the delegate hears `didAbort`).
    void abortUpdate(const std::string& reason);
    /// An update is between `offerUpdate` and its relaunch or abort.
    bool installing() const { return installing_; }
    /// How many times an update was installed.
    int installCount() const { return installs_; }
    /// How many times a postponed install was invoked for an update already installed or given up.
    int staleInstallRequests() const { return staleRequests_; }

  private:
    // SoftwareUpdater
    bool canCheckForUpdates() const override;
    bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool enabled) override;
    std::optional<Date> lastUpdateCheckDate() const override;
    SoftwareUpdateObservation observe(Property property, std::function<void()> onChange) override;

    void notify(Property property);
    void takeOffer(const Paths& paths);
    void setInstalling(bool installing);
    void install();

    UserDefaults& defaults_;
    BundleInfo info_;
    SoftwareUpdateDelegate& delegate_;
    std::function<Date()> now_;
    std::function<void()> relaunch_;
    Logger logger_;
    bool started_ = false;
    bool installing_ = false;
    int installs_ = 0;
    int staleRequests_ = 0;
    /// Identifies the current update; a postponed install of an earlier one does nothing.
    std::uint64_t generation_ = 0;
    std::uint64_t nextObserver_ = 0;
    std::map<std::uint64_t, std::pair<Property, std::function<void()>>> observers_;
    /// Lets observations, postponed installs and offers find out that the controller is gone.
    std::shared_ptr<SimulatedSoftwareUpdateController*> self_;
    std::unique_ptr<NoticeSubscription> offers_;
};

}  // namespace zavrino::platform
