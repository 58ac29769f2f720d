/*
 * Tests the simulated service management for a daemon and for the app's login item. The fixture
 * lays out an app bundle in a temporary folder, and the manager and `records` share the same
 * machine paths. A test acts through the services as the app would, while it uses the records to
 * play the person who approves or refuses, to set faults and to see what was stored. Small helpers
 * turn exceptions and completion callbacks into error codes and futures, so that outcomes can be
 * compared as values.
 */
#include "platform/simulated/SimulatedServiceManagement.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/ServiceManagementError.hpp"
#include "platform/ServiceManagementLoginItem.hpp"
#include "platform/simulated/SimulatedServiceRecords.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;
using Records = SimulatedServiceRecords;

constexpr char kPlist[] = "com.quillmarsh.zavrino.lid-helper.plist";

std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>";
}
std::string daemonPlist(const std::string& program) {
    return plist(
        "<dict><key>Label</key><string>com.quillmarsh.zavrino.lid-helper</string>"
        "<key>BundleProgram</key><string>" +
        program + "</string></dict>");
}

/// What the completion of an unregistration reported, and on which thread.
struct Unregistered {
    std::exception_ptr error;
    std::thread::id thread;
};

class SimulatedServiceManagementTest : public ::testing::Test {
  protected:
    testing::TempDir folder;
    Paths paths = Paths::simulated(folder / "machine");
    Records records{paths};
    fs::path bundle = folder / "Applications" / "Zavrino.app";
    // Uses paths and bundle, so it must be declared after them. It is built before SetUp writes
    // the bundle, so at that moment the property lists do not exist yet.
    SimulatedServiceManagement manager{paths, bundle};

    void SetUp() override {
        createDirectories(bundle / "Contents" / "Library" / "LaunchDaemons", 0755);
        // The identifier written here is the name under which the tests address the login item in
        // the records.
        atomicWrite(
            bundle / "Contents" / "Info.plist",
            plist("<dict><key>CFBundleIdentifier</key><string>com.quillmarsh.zavrino</string></dict>"));
        writeDaemonPlist(daemonPlist("Contents/MacOS/ZavrinoLidHelper"));
    }
    void writeDaemonPlist(const std::string& text) {
        atomicWrite(bundle / "Contents" / "Library" / "LaunchDaemons" / kPlist, text);
    }
    std::unique_ptr<AppService> daemon() { return manager.daemonService(kPlist); }

    // Returns nullopt when registering succeeds. An exception of another type is not caught and
    // fails the test.
    static std::optional<int> registerError(AppService& service) {
        try {
            service.registerService();
        } catch (const ServiceManagementError& error) {
            return error.code();
        }
        return std::nullopt;
    }
    static std::future<Unregistered> unregister(AppService& service) {
        // The completion may run after this function has returned, so it shares ownership of the
        // promise. It must run just once, as setting the value a second time would throw.
        auto promise = std::make_shared<std::promise<Unregistered>>();
        service.unregister([promise](std::exception_ptr error) {
            promise->set_value({std::move(error), std::this_thread::get_id()});
        });
        return promise->get_future();
    }
    // Keeps three outcomes apart: nullopt for success, the code of a ServiceManagementError, and
    // -1 for another exception, so that an unexpected failure cannot pass for success.
    static std::optional<int> codeOf(const std::exception_ptr& error) {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const ServiceManagementError& failure) {
            return failure.code();
        } catch (...) {
            return -1;
        }
    }
};

TEST_F(SimulatedServiceManagementTest, ADaemonIsFoundOnlyThroughAUsablePropertyListThatStaysInTheBundle) {
    struct Case {
        const char* name;
        std::optional<std::string> list;
        ServiceStatus status;
        std::optional<int> registerError;
    };
    // The status depends on whether the list can be read and names a program; where that program
    // lies is checked on registering. "Climbs out" thus shows notRegistered at first and then
    // fails with toolNotValid: the first ".." cancels Contents and the second leaves Zavrino.app.
    const std::vector<Case> cases{
        {"usable", daemonPlist("Contents/MacOS/ZavrinoLidHelper"), ServiceStatus::notRegistered,
         std::nullopt},
        {"missing", std::nullopt, ServiceStatus::notFound, ServiceManagementError::jobPlistNotFound},
        {"not a dictionary", plist("<array/>"), ServiceStatus::notFound,
         ServiceManagementError::invalidPlist},
        {"no program", plist("<dict><key>Label</key><string>x</string></dict>"), ServiceStatus::notFound,
         ServiceManagementError::invalidPlist},
        {"not a property list", "{}", ServiceStatus::notFound, ServiceManagementError::invalidPlist},
        {"climbs out", daemonPlist("Contents/../../Other.app/Contents/MacOS/x"), ServiceStatus::notRegistered,
         ServiceManagementError::toolNotValid},
        {"absolute", daemonPlist("/usr/bin/true"), ServiceStatus::notRegistered,
         ServiceManagementError::toolNotValid},
    };
    for (const auto& c : cases) {
        // Overwrites the registration that the "usable" case leaves behind, so that the later
        // cases do not start out registered.
        records.writeRegistration(Records::Kind::daemon, kPlist, {});
        std::error_code ignored;
        // Removes the list of the previous case, without which "missing" would find one. The error
        // code keeps remove from throwing.
        fs::remove(bundle / "Contents" / "Library" / "LaunchDaemons" / kPlist, ignored);
        if (c.list)
            writeDaemonPlist(*c.list);
        auto service = daemon();
        EXPECT_EQ(service->status(), c.status) << c.name;
        EXPECT_EQ(registerError(*service), c.registerError) << c.name;
        // A failed registration must not leave a record behind.
        if (c.registerError) {
            EXPECT_FALSE(records.registration(Records::Kind::daemon, kPlist).registered) << c.name;
        }
    }
}

TEST_F(SimulatedServiceManagementTest, APersonsApprovalBelongsToTheServiceAndOutlivesRegisteringAgain) {
    auto service = daemon();
    service->registerService();
    // A daemon nobody has decided about waits for approval, although registering itself succeeded.
    EXPECT_EQ(service->status(), ServiceStatus::requiresApproval);
    const auto registration = records.registration(Records::Kind::daemon, kPlist);
    EXPECT_EQ(registration.bundle, bundle.string());
    EXPECT_EQ(registration.program, "Contents/MacOS/ZavrinoLidHelper");
    EXPECT_EQ(registration.label, "com.quillmarsh.zavrino.lid-helper");

    records.setApproval(Records::Kind::daemon, kPlist, Records::Approval::approved);
    EXPECT_EQ(service->status(), ServiceStatus::enabled);
    ASSERT_EQ(codeOf(unregister(*service).get().error), std::nullopt);
    EXPECT_EQ(service->status(), ServiceStatus::notRegistered);
    service->registerService();
    // Enabled without a new decision: unregistering removed the registration but kept the
    // approval, which is stored apart from it.
    EXPECT_EQ(service->status(), ServiceStatus::enabled);

    records.setApproval(Records::Kind::daemon, kPlist, Records::Approval::refused);
    EXPECT_EQ(service->status(), ServiceStatus::requiresApproval);
    // Taking the decision back has the same effect on a registered daemon as refusing it.
    records.setApproval(Records::Kind::daemon, kPlist, Records::Approval::undecided);
    EXPECT_EQ(service->status(), ServiceStatus::requiresApproval);
}

TEST_F(SimulatedServiceManagementTest, TheLoginItemCountsAsApprovedUnlessRefused) {
    auto item = manager.mainAppService();
    EXPECT_EQ(item->status(), ServiceStatus::notRegistered);
    item->registerService();
    // Nobody has approved anything here; the daemon would show requiresApproval at this point.
    EXPECT_EQ(item->status(), ServiceStatus::enabled);
    records.setApproval(Records::Kind::loginItem, "com.quillmarsh.zavrino", Records::Approval::refused);
    EXPECT_EQ(item->status(), ServiceStatus::requiresApproval);
    // The daemon's faults are not the login item's.
    records.setRegisterFault(Records::RegisterFault{1, std::nullopt});
    // Unregistering the daemon would now fail with code 7 and no delay, yet the login item below
    // still unregisters without an error.
    records.setUnregisterFault({7, 0});
    EXPECT_NO_THROW(item->registerService());
    EXPECT_EQ(codeOf(unregister(*item).get().error), std::nullopt);
    EXPECT_EQ(item->status(), ServiceStatus::notRegistered);
}

TEST_F(SimulatedServiceManagementTest, ACopyRefusedAsALoginItemCanBeTurnedNeitherOnNorOff) {
    auto item = manager.mainAppService();
    records.setLoginItemFault(1);
    EXPECT_EQ(registerError(*item), 1);
    EXPECT_EQ(item->status(), ServiceStatus::notRegistered);
    // Lifted for a moment, because the item has to be registered before a refused unregistration
    // can be tested.
    records.setLoginItemFault(std::nullopt);
    item->registerService();
    // The same fault covers both directions: 1 came back from registering above, and 3 now comes
    // back from unregistering, which leaves the item enabled.
    records.setLoginItemFault(3);
    EXPECT_EQ(codeOf(unregister(*item).get().error), 3);
    EXPECT_EQ(item->status(), ServiceStatus::enabled);
    // The daemon is not refused with it.
    EXPECT_NO_THROW(daemon()->registerService());
}

TEST_F(SimulatedServiceManagementTest, TheLoginItemServiceIsOnExactlyWhileTheLoginItemIsEnabled) {
    // Wraps the manager's login item as a plain on/off setting, so the checks below compare that
    // setting with the status underneath.
    ServiceManagementLoginItem loginItem(manager, Logger("com.quillmarsh.zavrino", "Settings"));
    EXPECT_FALSE(loginItem.isEnabled());
    loginItem.setEnabled(true);
    EXPECT_TRUE(loginItem.isEnabled());
    loginItem.setEnabled(false);  // waits for the unregistration, which completes on another thread
    EXPECT_FALSE(loginItem.isEnabled());

    // Waiting for approval: registered, but not on.
    records.setApproval(Records::Kind::loginItem, "com.quillmarsh.zavrino", Records::Approval::refused);
    loginItem.setEnabled(true);
    EXPECT_FALSE(loginItem.isEnabled());
    EXPECT_EQ(manager.mainAppService()->status(), ServiceStatus::requiresApproval);
    records.setApproval(Records::Kind::loginItem, "com.quillmarsh.zavrino", Records::Approval::approved);
    // The approval alone turns it on, without another setEnabled, because isEnabled follows the
    // current status and not the last value set.
    EXPECT_TRUE(loginItem.isEnabled());

    // A refused copy: neither change happens, and neither throws.
    records.setLoginItemFault(1);
    // The failure does not reach the caller, who has to read isEnabled to learn whether the change
    // took place.
    EXPECT_NO_THROW(loginItem.setEnabled(false));
    EXPECT_TRUE(loginItem.isEnabled());
}

TEST_F(SimulatedServiceManagementTest, RegisterFailsWithTheFaultsCodeOnceNTimesOrAlways) {
    struct Case {
        // How many registrations fail before the fault is used up; nullopt means that it stays.
        std::optional<int> remaining;
        std::vector<std::optional<int>> outcomes;
    };
    // With 2 remaining, the first two calls return code 1 and the third succeeds. With 1
    // remaining, the call after the first success succeeds as well, so registering a registered
    // daemon is no error.
    for (const auto& c : std::vector<Case>{
             {1, {1, std::nullopt, std::nullopt}}, {2, {1, 1, std::nullopt}}, {std::nullopt, {1, 1, 1, 1}}}) {
        // The daemon may still be registered from the previous case; the fault applies all the
        // same.
        records.setRegisterFault(Records::RegisterFault{1, c.remaining});
        auto service = daemon();
        std::vector<std::optional<int>> outcomes;
        for (std::size_t i = 0; i < c.outcomes.size(); ++i)
            outcomes.push_back(registerError(*service));
        EXPECT_EQ(outcomes, c.outcomes) << (c.remaining ? *c.remaining : -1);
        // The fault without a limit does not run out, so it has to be cleared here.
        records.setRegisterFault(std::nullopt);
    }
}

TEST_F(SimulatedServiceManagementTest, WithoutASupervisorUnregisteringCompletesAtOnceOnAnotherThread) {
    auto service = daemon();
    service->registerService();
    // Waiting on the future is enough: once the completion has run, the record is already gone.
    const auto done = unregister(*service).get();
    EXPECT_EQ(codeOf(done.error), std::nullopt);
    EXPECT_NE(done.thread, std::this_thread::get_id());
    EXPECT_FALSE(records.registration(Records::Kind::daemon, kPlist).registered);
}

TEST_F(SimulatedServiceManagementTest, AFailingUnregistrationKeepsTheServiceAndASlowOneTakesItsTime) {
    auto service = daemon();
    service->registerService();
    records.setUnregisterFault({5, 0});
    EXPECT_EQ(codeOf(unregister(*service).get().error), 5);
    // The failure is reported through the completion, and the registration stays as it was.
    EXPECT_TRUE(records.registration(Records::Kind::daemon, kPlist).registered);

    // The first value is the error code, here none, and the second a delay in seconds.
    records.setUnregisterFault({std::nullopt, 0.3});
    // Taken before the call, so that the measured time covers the whole delay. A steady clock is
    // not affected by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    auto slow = unregister(*service);
    // Until the service manager acts, the service is still registered.
    EXPECT_EQ(service->status(), ServiceStatus::requiresApproval);
    EXPECT_EQ(codeOf(slow.get().error), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(service->status(), ServiceStatus::notRegistered);
}

TEST_F(SimulatedServiceManagementTest, OpeningSystemSettingsIsRecordedOnTheMachine) {
    EXPECT_TRUE(records.systemSettingsOpenings().empty());
    manager.openSystemSettingsLoginItems();
    manager.openSystemSettingsLoginItems();
    // Two openings give two records; repeated calls are not merged into one.
    EXPECT_EQ(records.systemSettingsOpenings().size(), 2u);
}

TEST_F(SimulatedServiceManagementTest, ServiceNamesThatWouldLeaveTheRecordsAreRefused) {
    // Covers the empty name, the two dot names and names with a slash. The name is checked both
    // when a service is requested and when an approval is written directly, so neither way gets
    // round the rule.
    for (const std::string name : {"", ".", "..", "../escape.plist", "a/b.plist"}) {
        EXPECT_THROW(manager.daemonService(name), std::invalid_argument) << name;
        EXPECT_THROW(records.setApproval(Records::Kind::daemon, name, Records::Approval::approved),
                     std::invalid_argument)
            << name;
    }
}

}  // namespace
}  // namespace zavrino::platform
