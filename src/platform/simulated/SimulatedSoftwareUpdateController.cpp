/*
 * Takes an update from offer to relaunch as a small state machine over started_, installing_ and
 * generation_. An offer comes in through the watched file or straight through offerUpdate, which
 * marks the update as installing and lets the delegate postpone it; install or abortUpdate ends
 * it. Both endings and each accepted offer move generation_ on, which is how a kept install
 * callback is recognised as stale. Until startUpdater has succeeded, checks and offers have no
 * effect.
 */
#include "platform/simulated/SimulatedSoftwareUpdateController.hpp"

#include <utility>
#include <vector>

#include "platform/simulated/SimulatedUpdateOffers.hpp"

namespace zavrino::platform {

SimulatedSoftwareUpdateController::SimulatedSoftwareUpdateController(UserDefaults& defaults, BundleInfo info,
                                                                     SoftwareUpdateDelegate& delegate,
                                                                     std::function<Date()> now,
                                                                     std::function<void()> relaunch,
                                                                     Logger logger)
    : defaults_(defaults),
      info_(std::move(info)),
      delegate_(delegate),
      now_(std::move(now)),
      relaunch_(std::move(relaunch)),
      logger_(std::move(logger)),
      self_(std::make_shared<SimulatedSoftwareUpdateController*>(this)) {}

SimulatedSoftwareUpdateController::~SimulatedSoftwareUpdateController() {
    // The watch's thread ends first; a posted offer finds the controller gone.
    offers_.reset();
}

void SimulatedSoftwareUpdateController::watchOffers(const Paths& paths,
                                                    std::function<void(std::function<void()>)> post) {
    std::weak_ptr<SimulatedSoftwareUpdateController*> weak = self_;
    // The watch's callback touches no member of the controller: it only hands a closure to post.
    // Reading the file and checking the signature happen in takeOffer, wherever post runs that
    // closure.
    offers_ = SimulatedUpdateOffers(paths).watch([weak, paths, post = std::move(post)] {
        post([weak, paths] {
            if (auto self = weak.lock())
                (*self)->takeOffer(paths);
        });
    });
}

void SimulatedSoftwareUpdateController::takeOffer(const Paths& paths) {
    std::optional<std::string> version;
    try {
        version = SimulatedUpdateOffers(paths).take(info_.string(kPublicKeyInfoKey).value_or(""));
    } catch (const SoftwareUpdateError& error) {
        logger_.error("Update offer dropped: %s", error.description().c_str());
        return;
    }
    // By now take has removed the offer's file. An offer turned down below, before the start or
    // during another installation, is therefore used up and has to be made again.
    if (!version)
        return;
    if (!started_) {
        logger_.notice("Update %s offered, but the updater has not started", version->c_str());
        return;
    }
    if (installing_) {
        logger_.notice("Update %s offered while another is being installed", version->c_str());
        return;
    }
    logger_.notice("Update %s is ready to install", version->c_str());
    offerUpdate();
}

// Both settings are checked before started_ changes, so a failed start leaves the updater off and
// can be tried again. A call after a successful start does nothing.
void SimulatedSoftwareUpdateController::startUpdater() {
    if (started_)
        return;
    if (!info_.string(kFeedAddressInfoKey))
        throw SoftwareUpdateError("The updater has no feed address configured.");
    if (!info_.string(kPublicKeyInfoKey))
        throw SoftwareUpdateError("The updater has no public key to verify updates with.");
    started_ = true;
    defaults_.set(true, kHasLaunchedBeforeKey);
}

bool SimulatedSoftwareUpdateController::canCheckForUpdates() const {
    return started_ && !installing_;
}

bool SimulatedSoftwareUpdateController::automaticallyChecksForUpdates() const {
    return defaults_.boolForKey(kAutomaticChecksKey);
}

void SimulatedSoftwareUpdateController::setAutomaticallyChecksForUpdates(bool enabled) {
    // The comparison has to come before the write, which would make both sides equal. Setting the
    // same value again stores it without a notice.
    bool changed = enabled != automaticallyChecksForUpdates();
    defaults_.set(enabled, kAutomaticChecksKey);
    if (changed)
        notify(Property::automaticallyChecksForUpdates);
}

std::optional<Date> SimulatedSoftwareUpdateController::lastUpdateCheckDate() const {
    // A stored value that is not a date counts as no check at all.
    auto value = defaults_.objectForKey(kLastCheckDateKey);
    if (!value || value->asDate() == nullptr)
        return std::nullopt;
    return *value->asDate();
}

void SimulatedSoftwareUpdateController::checkForUpdates() {
    if (!canCheckForUpdates())
        return;
    defaults_.set(now_(), kLastCheckDateKey);
    notify(Property::lastUpdateCheckDate);
}

SoftwareUpdateObservation SimulatedSoftwareUpdateController::observe(Property property,
                                                                     std::function<void()> onChange) {
    std::uint64_t id = ++nextObserver_;
    observers_.emplace(id, std::make_pair(property, std::move(onChange)));
    std::weak_ptr<SimulatedSoftwareUpdateController*> weak = self_;
    // The observation removes its observer by id. Ids count up from 1 and are not handed out
    // again, so a late removal cannot hit a newer observer.
    return SoftwareUpdateObservation([weak, id] {
        if (auto self = weak.lock())
            (*self)->observers_.erase(id);
    });
}

void SimulatedSoftwareUpdateController::notify(Property property) {
    // The callbacks are copied out before the first one runs, because a callback may add or drop
    // observers and so change the map under the loop. An observer dropped by an earlier callback
    // of the same round is still called once.
    std::vector<std::function<void()>> calls;
    for (const auto& [id, observer] : observers_)
        if (observer.first == property)
            calls.push_back(observer.second);
    for (auto& call : calls)
        call();
}

void SimulatedSoftwareUpdateController::setInstalling(bool installing) {
    if (installing_ == installing)
        return;
    installing_ = installing;
    notify(Property::canCheckForUpdates);
}

void SimulatedSoftwareUpdateController::offerUpdate() {
    if (!started_ || installing_)
        return;
    // Example: the first offer takes generation 1, and installing it moves the counter to 2. If
    // the delegate calls its kept callback again, 1 no longer matches 2 and only staleRequests_
    // grows.
    std::uint64_t generation = ++generation_;
    setInstalling(true);
    std::weak_ptr<SimulatedSoftwareUpdateController*> weak = self_;
    auto installAndRelaunch = [weak, generation] {
        auto self = weak.lock();
        if (!self)
            return;
        auto& controller = **self;
        // installing_ alone would not do: after offer 1, an abort (2) and a new offer (3), it is
        // true again, and the callback of the first offer would install the third generation's
        // update.
        if (!controller.installing_ || controller.generation_ != generation) {
            ++controller.staleRequests_;
            return;
        }
        controller.install();
    };
    // On true the delegate holds the callback and chooses when to run it; on false the
    // installation happens here, within this call.
    if (!delegate_.shouldPostponeRelaunch(installAndRelaunch))
        install();
}

void SimulatedSoftwareUpdateController::install() {
    logger_.notice("Installing the update and relaunching");
    ++installs_;
    // Moved on before the delegate is told, so that a postponed callback run from within
    // willRelaunch is already stale and cannot install a second time.
    ++generation_;
    delegate_.willRelaunch();
    // Cleared before the relaunch, so observers hear that checks are possible again even when
    // relaunch_ is empty or returns.
    setInstalling(false);
    if (relaunch_)
        relaunch_();
}

void SimulatedSoftwareUpdateController::abortUpdate(const std::string& reason) {
    if (!installing_)
        return;
    // The update is closed before didAbort, so the delegate sees a controller that is idle again
    // and can take another offer.
    ++generation_;
    setInstalling(false);
    delegate_.didAbort(SoftwareUpdateError(reason));
}

}  // namespace zavrino::platform
