#include "platform/xpc/RootServiceCheck.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChildAnswer.hpp"
#include "TempDir.hpp"
#include "WaitingFork.hpp"
#include "foundation/FileSystem.hpp"
#include "platform/xpc/XpcConnection.hpp"
#include "platform/xpc/XpcListener.hpp"
#include "platform/xpc/XpcSocket.hpp"

namespace zavrino::platform {
namespace {

namespace fs = std::filesystem;

const std::string kService = "com.quillmarsh.zavrino.lid-helper";
const std::string kHelperRequirement =
    "anchor apple generic and identifier \"com.quillmarsh.zavrino.lid-helper\" and certificate "
    "leaf[subject.OU] = \"R8KD2MW7JH\"";
/// The ordinary user the application runs as ("nobody").
constexpr uid_t kUser = 65534;

/// The lid helper installed as the README's systemd section leaves it, in a folder of the test's: its
/// socket in a folder of root's under "machine", the bundle with the signed daemon program under "opt",
/// and the anchor that signed it. Every folder is root's, writable by root alone and open to every user
/// for reading.
struct InstalledService {
    InstalledService() {
        fs::permissions(root.path(), fs::perms(0755));
        for (const fs::path& folder : {socket.parent_path(), program.parent_path(), keys}) {
            createDirectories(folder, 0755);
            // Folders made before have modes that the process's umask took from.
            for (fs::path made = folder; made != root.path(); made = made.parent_path())
                fs::permissions(made, fs::perms(0755));
        }
        CodeSigning::generateKey(keys / "key.pem", keys / "anchor.pem");
        atomicWrite(program, "#!/bin/sh\nexit 0\n", 0755);
        sign("com.quillmarsh.zavrino.lid-helper");
    }

    void sign(const std::string& identifier) const {
        CodeSigning::sign(program, identifier, "R8KD2MW7JH", keys / "key.pem");
    }

    /// The daemon's listener, run by root; the daemon's own checks of its callers are not looked at here.
    void listen() {
        listener = std::make_unique<XpcListener>(machine, kService, Logger("test", "xpc"));
        listener->setHandler([](XpcRequest request, XpcReplyHandle reply) { reply.send({request.method}); });
        listener->resume();
    }

    /// The application's end: the service must be root's, running the bundle's daemon program (or what
    /// `locate` says).
    XpcConnection connection(std::optional<ServiceProgramLocator> locate = std::nullopt) const {
        XpcConnection made(socket);
        made.setRootServiceRequirement(
            kHelperRequirement, CodeSigning(keys / "anchor.pem"),
            locate ? *locate : [path = program] { return std::optional<fs::path>(path); });
        return made;
    }

    testing::TempDir root;
    const Paths machine = Paths::simulated(root / "machine");
    const fs::path socket = xpc::socketPath(machine, kService);
    const fs::path program = root / "opt" / "Zavrino.app" / "Contents" / "MacOS" / "ZavrinoLidHelper";
    const fs::path keys = root / "keys";
    std::unique_ptr<XpcListener> listener;
};

/// What a process of the ordinary user does (see testing::ChildAnswer, made before the listener
/// starts): one call through `connection`, answering "replied", or the error's code and the status
/// beneath it ("4102 -67050"; "-" for none).
std::function<std::string()> callAsOrdinaryUser(XpcConnection connection) {
    return [connection]() -> std::string {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0) {
            return "cannot become another user";
        }
        try {
            connection.call({"m", {}}, 5);
            return "replied";
        } catch (const XpcError& error) {
            const auto status = error.underlyingStatus();
            return std::to_string(error.code()) + " " + (status ? std::to_string(*status) : "-");
        }
    };
}

constexpr char kReplied[] = "replied";
/// 4102 over `requirementFailed`: not the service of root's that was asked for.
constexpr char kNotRoots[] = "4102 -67050";
/// 4099 over `noSuchCode`: the service's program cannot be told.
constexpr char kUnidentified[] = "4099 -67065";

struct Case {
    std::string name;
    std::function<void(InstalledService&)> change;
    std::string outcome;
};

void expectOutcomes(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        InstalledService service;
        testing::ChildAnswer call(callAsOrdinaryUser(service.connection()));
        service.listen();
        c.change(service);
        EXPECT_EQ(call.answer(), c.outcome) << c.name;
    }
}

class RootServiceCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a service of root's beside an ordinary user takes root";
    }
};

TEST_F(RootServiceCheckTest, AnOrdinaryUserReachesTheServiceThatRootRunsFromTheSignedProgram) {
    expectOutcomes({
        {"as installed", [](InstalledService&) {}, kReplied},
        // Others cannot rename or remove root's entries of a shared folder with the sticky bit.
        {"below a shared folder with the sticky bit",
         [](InstalledService& service) {
             fs::permissions(service.socket.parent_path().parent_path(), fs::perms(01777));
             fs::permissions(service.program.parent_path().parent_path(), fs::perms(01777));
         },
         kReplied},
    });
}

TEST_F(RootServiceCheckTest, TheServicesOwnProcessIsClosedToAnOrdinaryUser) {
    // Why the service is trusted from what the kernel attests: what root's process runs cannot be read.
    InstalledService service;
    XpcConnection byProcess(service.socket);
    byProcess.setServiceCodeSigningRequirement(kHelperRequirement, CodeSigning(service.keys / "anchor.pem"));
    testing::ChildAnswer callByProcess(callAsOrdinaryUser(byProcess));
    testing::ChildAnswer call(callAsOrdinaryUser(service.connection()));
    service.listen();
    EXPECT_EQ(callByProcess.answer(), kUnidentified);
    EXPECT_EQ(call.answer(), kReplied);
}

TEST_F(RootServiceCheckTest, ASocketThatAnotherUserCouldHavePutThereIsRefused) {
    const auto folderOf = [](InstalledService& service) { return service.socket.parent_path(); };
    expectOutcomes({
        {"its folder writable by others",
         [&](InstalledService& service) { fs::permissions(folderOf(service), fs::perms(0777)); }, kNotRoots},
        {"its folder writable by its group",
         [&](InstalledService& service) { fs::permissions(folderOf(service), fs::perms(0775)); }, kNotRoots},
        {"its folder shared with the sticky bit",
         [&](InstalledService& service) { fs::permissions(folderOf(service), fs::perms(01777)); }, kNotRoots},
        {"its folder another user's",
         [&](InstalledService& service) { ASSERT_EQ(::chown(folderOf(service).c_str(), kUser, kUser), 0); },
         kNotRoots},
        {"a folder above writable by others",
         [&](InstalledService& service) {
             fs::permissions(folderOf(service).parent_path().parent_path(), fs::perms(0777));
         },
         kNotRoots},
        {"the socket another user's",
         [](InstalledService& service) { ASSERT_EQ(::lchown(service.socket.c_str(), kUser, kUser), 0); },
         kNotRoots},
    });
}

TEST_F(RootServiceCheckTest, ASocketReachedThroughALinkIsCheckedWhereTheLinkLeads) {
    for (const bool shared : {false, true}) {
        InstalledService service;
        // As /var/run leads to /run.
        const fs::path linked = service.socket.parent_path().parent_path();
        const fs::path real = linked.parent_path().parent_path() / "run";
        createDirectories(real, 0755);
        fs::permissions(real, fs::perms(shared ? 0777 : 0755));
        fs::remove_all(linked);
        fs::create_directory_symlink("../run", linked);
        testing::ChildAnswer call(callAsOrdinaryUser(service.connection()));
        service.listen();
        EXPECT_EQ(call.answer(), shared ? kNotRoots : kReplied) << shared;
    }
}

TEST_F(RootServiceCheckTest, AListenerThatIsNotRootsIsRefused) {
    InstalledService service;
    // Bound by root, so that socket and folders are root's, then listened on as another user: the kernel
    // names the listener as it was when it began to listen.
    const testing::WaitingFork listener([&service] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, service.socket.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(service.socket.c_str(), 0666) != 0 || ::setresuid(kUser, kUser, kUser) != 0 ||
            ::listen(fd, 8) != 0) {
            ::_exit(1);
        }
    });
    EXPECT_EQ(testing::answerFromChild(callAsOrdinaryUser(service.connection())), kNotRoots);
}

TEST_F(RootServiceCheckTest, TheProgramThatTheServiceRunsMustBeRootsAndSigned) {
    expectOutcomes({
        {"writable by others",
         [](InstalledService& service) { fs::permissions(service.program, fs::perms(0757)); }, kNotRoots},
        {"another user's",
         [](InstalledService& service) { ASSERT_EQ(::chown(service.program.c_str(), kUser, kUser), 0); },
         kNotRoots},
        {"in a folder writable by others",
         [](InstalledService& service) { fs::permissions(service.program.parent_path(), fs::perms(0777)); },
         kNotRoots},
        {"unsigned",
         [](InstalledService& service) { fs::remove(CodeSigning::signaturePath(service.program)); },
         "4102 -67062"},
        {"changed since it was signed",
         [](InstalledService& service) { atomicWrite(service.program, "#!/bin/sh\nexit 1\n", 0755); },
         "4102 -67061"},
        {"signed as another program",
         [](InstalledService& service) { service.sign("com.quillmarsh.zavrino"); }, kNotRoots},
        {"not there", [](InstalledService& service) { fs::remove(service.program); }, kUnidentified},
    });
}

TEST_F(RootServiceCheckTest, AServiceWhoseProgramIsNotKnownOrThatIsNotThereIsNotReached) {
    InstalledService service;
    InstalledService idle;
    testing::ChildAnswer unknown(
        callAsOrdinaryUser(service.connection([] { return std::optional<fs::path>(); })));
    testing::ChildAnswer unasked(callAsOrdinaryUser(service.connection(ServiceProgramLocator())));
    testing::ChildAnswer nothingListens(callAsOrdinaryUser(idle.connection()));
    service.listen();
    EXPECT_EQ(unknown.answer(), kUnidentified);
    EXPECT_EQ(unasked.answer(), kUnidentified);
    EXPECT_EQ(nothingListens.answer(), "4099 -");
}

}  // namespace
}  // namespace zavrino::platform
