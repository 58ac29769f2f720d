/*
 * Follows signed update offers from key generation to the delegate. An offer is written to a file
 * signed with a private key, and taking it checks the signature against a public key and removes
 * the file whether the offer is accepted or refused. The fixture creates one key pair per test and
 * keeps the simulated machine in the same temporary directory. The last test adds the controller's
 * watch, whose jobs are queued and run on the test's own thread.
 */
#include "platform/simulated/SimulatedUpdateOffers.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.hpp"
#include "TempDir.hpp"
#include "foundation/Base64.hpp"
#include "foundation/FileSystem.hpp"
#include "foundation/Json.hpp"
#include "platform/simulated/SimulatedSoftwareUpdateController.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

// Removes trailing newlines and no other whitespace, so "abc\n\n" becomes "abc". The empty check
// keeps back() from being called on a string made up of newlines alone.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

class SimulatedUpdateOffersTest : public ::testing::Test {
  protected:
    // The members below are initialised before this body runs, so the temporary directory already
    // exists. GoogleTest constructs a fixture for each test, which gives each one a new key pair.
    SimulatedUpdateOffersTest() {
        fs::create_directories(dir / "build");
        SimulatedUpdateOffers::generateKey(privateKey(), publicKeyFile());
    }
    fs::path privateKey() const { return dir / "build" / "update-key"; }
    fs::path publicKeyFile() const { return dir / "build" / "update-key.pub"; }
    std::string publicKey() const { return trimmed(readFile(publicKeyFile())); }

    /// What taking the waiting offer with `key` gives: the version, "none", or the refusal's text.
    std::string take(const std::string& key) const {
        try {
            return offers.take(key).value_or("none");
        } catch (const SoftwareUpdateError& error) {
            // Only this error type becomes text. Any other exception leaves the function and fails
            // the test.
            return error.description();
        }
    }

    // Declaration order is a dependency chain: the paths are built from the directory and the
    // offers from the paths.
    testing::TempDir dir;
    Paths paths = Paths::simulated(dir / "machine");
    SimulatedUpdateOffers offers{paths};
};

TEST_F(SimulatedUpdateOffersTest, TheBuildsKeyIsAPrivateAndAPublicKeyOf32BytesEach) {
    EXPECT_EQ(permissions(privateKey()), mode_t{0600});
    auto privateBytes = base64Decode(trimmed(readFile(privateKey())));
    ASSERT_TRUE(privateBytes);
    // The files hold Base64 text, so the size is checked after decoding: 32 bytes take 44
    // characters in the file.
    EXPECT_EQ(privateBytes->size(), 32u);
    auto decoded = base64Decode(publicKey());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 32u);
    SimulatedUpdateOffers::generateKey(dir / "other", dir / "other.pub");
    EXPECT_NE(trimmed(readFile(dir / "other.pub")), publicKey()) << "every key is new";
}

TEST_F(SimulatedUpdateOffersTest, AnOfferIsTakenOnceAndOnlyWithTheKeyThatSignedIt) {
    EXPECT_EQ(take(publicKey()), "none");
    offers.offer("1.0.1", privateKey());
    EXPECT_TRUE(fs::exists(offers.file()));
    EXPECT_EQ(take(publicKey()), "1.0.1");
    EXPECT_FALSE(fs::exists(offers.file()));
    // The first take removed the file, so the same valid offer cannot be taken twice.
    EXPECT_EQ(take(publicKey()), "none");

    SimulatedUpdateOffers::generateKey(dir / "other", dir / "other.pub");
    const std::string notSigned = "The update is not signed with this application's update key.";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string key;
        std::string taken;
    };
    const std::string otherKey = trimmed(readFile(dir / "other.pub"));
    // The lambdas run later, one per loop pass, while the key strings are computed as the table is
    // built. "AAAA" is valid Base64 but decodes to 3 bytes, and it gets the same refusal as a
    // wrong key.
    const Case cases[] = {
        {"another build's key", [&] { offers.offer("1.0.1", privateKey()); }, otherKey, notSigned},
        {"signed by another build", [&] { offers.offer("1.0.1", dir / "other"); }, publicKey(), notSigned},
        {"a key that is not 32 bytes", [&] { offers.offer("1.0.1", privateKey()); }, "AAAA", notSigned},
        {"no key at all", [&] { offers.offer("1.0.1", privateKey()); }, "", notSigned},
        {"another version under the signature",
         [&] {
             // Changes the version in the file and leaves the rest as signed for 1.0.1. The
             // refusal shows that the signature covers the version.
             offers.offer("1.0.1", privateKey());
             auto object = json::parseObject(readFile(offers.file()));
             object["version"] = "9.9.9";
             atomicWrite(offers.file(), json::compact(object));
         },
         publicKey(), notSigned},
        {"not an offer", [&] { atomicWrite(offers.file(), "{\"version\":1}"); }, publicKey(),
         "The update offer is damaged."},
    };
    // Each refused take must remove its file, so the next row starts without a leftover offer.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(take(c.key), c.taken);
        EXPECT_FALSE(fs::exists(offers.file())) << "a refused offer goes too";
    }
}

/// Jobs the watch posts, run on the test's thread when it says so.
class PostedJobs {
  public:
    // The returned function captures this, so the queue must outlive whatever holds the poster.
    // The lock is needed because the poster is called on the watch's thread while the test drains
    // the queue.
    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> job) {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        };
    }
    /// Runs what has been posted so far; answers how many jobs ran.
    int run() {
        // The queue is swapped out under the lock and run outside it. A job can then post another
        // without locking the mutex twice, and such a job waits for the next run.
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs)
            job();
        return static_cast<int>(jobs.size());
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
};

// Asks for postponement and drops the block, so an accepted offer stays pending and the controller
// is still installing when the test ends.
class CountingDelegate : public SoftwareUpdateDelegate {
  public:
    bool shouldPostponeRelaunch(std::function<void()>) override {
        ++offered;
        return true;
    }
    void willRelaunch() override {}
    void didAbort(const Error&) override {}
    int offered = 0;
};

TEST_F(SimulatedUpdateOffersTest, TheFrameworkOffersWhatTheToolOffersOnceItHasStartedAndTheKeyFits) {
    UserDefaults defaults{"com.quillmarsh.zavrino", paths};
    CountingDelegate delegate;
    auto sink = std::make_shared<CapturingLogSink>();
    // Outlives the controller: the watch's thread may post until the controller has ended it.
    PostedJobs jobs;
    SimulatedSoftwareUpdateController controller(
        defaults,
        BundleInfo(
            PropertyDictionary{{"SoftwareUpdateFeedAddress", std::string("https://updates.example/feed")},
                               {"SoftwareUpdatePublicKey", publicKey()}}),
        delegate, [] { return Date(); }, [] {}, Logger("com.quillmarsh.zavrino", "SoftwareUpdate", sink));
    // The watch begins before the updater is started, so that the first offer meets an updater
    // that is not ready.
    controller.watchOffers(paths, jobs.poster());
    auto offerAndWait = [&](const fs::path& key) {
        offers.offer("1.0.1", key);
        // Polling runs the jobs as well as testing the result: nothing else drains the queue, so
        // an offer would otherwise stay unhandled. The missing file shows that it was taken.
        EXPECT_TRUE(testing::eventually([&] { return jobs.run() > 0 && !fs::exists(offers.file()); }));
    };

    offerAndWait(privateKey());
    // The offer is used up all the same: its file is gone, and starting the updater later does not
    // bring it back. The single offer counted at the end is the third one.
    EXPECT_EQ(delegate.offered, 0) << "an updater that has not started offers nothing";
    controller.startUpdater();
    SimulatedUpdateOffers::generateKey(dir / "other", dir / "other.pub");
    offerAndWait(dir / "other");
    EXPECT_EQ(delegate.offered, 0) << "signed with a key that is not the application's";
    offerAndWait(privateKey());
    EXPECT_EQ(delegate.offered, 1);
    EXPECT_TRUE(controller.installing());

    std::vector<std::string> messages;
    for (const auto& line : sink->lines())
        messages.push_back(line.message);
    // One line for each of the three offers, in order; comparing the whole list also rules out
    // extra messages.
    EXPECT_EQ(messages,
              (std::vector<std::string>{
                  "Update 1.0.1 offered, but the updater has not started",
                  "Update offer dropped: The update is not signed with this application's update key.",
                  "Update 1.0.1 is ready to install"}));
}

}  // namespace
}  // namespace zavrino::platform
