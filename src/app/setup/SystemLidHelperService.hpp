#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/setup/LidHelperServicing.hpp"
#include "foundation/Logger.hpp"
#include "foundation/Paths.hpp"
#include "platform/AppService.hpp"
#include "platform/ServiceManagement.hpp"
#include "platform/StaticCodeChecking.hpp"
#include "platform/xpc/RootServiceCheck.hpp"
#include "platform/xpc/XpcConnector.hpp"

namespace zavrino {

/// The application's handle on the daemon `ZavrinoLidHelper` as a service of the service manager: its
/// registration status, registering and unregistering it, where the application is installed, whether
/// the daemon's files are in the bundle, the static signature checks of both programs, and the health
/// check over XPC. Used on the main executor only; nothing in it is cached or persisted.
class SystemLidHelperService final : public LidHelperServicing {
  public:
    /// The daemon's launchd property list in the bundle's "Contents/Library/LaunchDaemons/".
    static constexpr char kDaemonPropertyListName[] = "com.quillmarsh.zavrino.lid-helper.plist";
    /// What the health check accepts of the daemon.
    static constexpr std::int64_t kProtocolVersion = 5;
    static constexpr char kDeploymentStamp[] = "2026.11.12.2";
    static constexpr double kHealthCheckTimeoutSeconds = 5.0;

    /// Where the bundle must lie to count as installed.
    enum class Installation {
        /// Directly in the machine's "/Applications".
        applicationsFolder,
        /// Where only root can change it: the bundle's folder and every folder above it up to the
        /// machine's "/" belong to root and no one else may write them, and so does everything inside
        /// the bundle, no link among it. This Linux system's service runs the bundle's programs as root.
        ownedByRoot,
    };

    /// The machine's services the wrapper stands on.
    struct Machine {
        /// Where "/Applications" and "/" lie.
        platform::Paths paths;
        std::shared_ptr<platform::ServiceManagement> serviceManagement;
        std::shared_ptr<platform::StaticCodeChecking> codeChecks;
        std::shared_ptr<platform::XpcConnector> connector;
        /// The log of the health check's failures ("com.quillmarsh.zavrino", "LidService").
        platform::Logger logger;
        Installation installation = Installation::applicationsFolder;
    };

    /// `bundle`: the application bundle's location as the program found it (links not resolved).
    SystemLidHelperService(std::filesystem::path bundle, Machine machine);
    /// For the bundle of this program on the machine under `paths`: the service manager of
    /// `serviceManagementFor`, the machine's code signing and its XPC services. On this Linux system the
    /// bundle must lie where only root can change it, and the daemon's service is checked as one that
    /// root runs from the program `daemonProgram` names.
    static std::shared_ptr<SystemLidHelperService> forMachine(std::filesystem::path bundle,
                                                              platform::Paths paths,
                                                              platform::ServiceProgramLocator daemonProgram);
    /// The service manager for `bundle`: the simulated machine's under a platform root; on this Linux
    /// system systemd's units and the person's own folders under their home.
    static std::shared_ptr<platform::ServiceManagement> serviceManagementFor(std::filesystem::path bundle,
                                                                             const platform::Paths& paths);

    platform::ServiceStatus status() const override;
    /// Whether the bundle lies where `Machine::installation` asks (links followed). Where the bundle is
    /// the copy the service runs but not root's alone, the log says why, once for each new reason.
    bool isInstalledInApplications() const override;
    std::optional<std::string> installedCopyFault() const override;
    /// Where the bundle must lie where only root can change it.
    bool locationComesFirst() const override;
    void registerService() override;
    runtime::Task<void> unregister() override;
    runtime::Task<void> checkConnection() override;
    void validateCodeSignatures() override;

    /// Whether the daemon's property list and its executable exist inside the bundle.
    bool helperFilesPresent() const;

  private:
    struct State {
        std::shared_ptr<platform::AppService> service;
        bool unregistering = false;
    };

    /// Clears `unregistering` when an unregistration ends, however it ends.
    class UnregisteringFlag {
      public:
        explicit UnregisteringFlag(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~UnregisteringFlag();
        UnregisteringFlag(const UnregisteringFlag&) = delete;
        UnregisteringFlag& operator=(const UnregisteringFlag&) = delete;

      private:
        std::shared_ptr<State> state_;
    };

    static runtime::Task<void> unregisterService(std::shared_ptr<State> state);
    static runtime::Task<void> healthCheck(std::shared_ptr<platform::XpcConnector> connector,
                                           platform::Logger logger);
    void checkItem(const std::filesystem::path& path, const std::string& requirement) const;
    /// Why the bundle at `location` (canonical) is not where only root can change it: a folder from it
    /// up to the machine's "/", or an entry inside it, that another user than root could change.
    std::optional<std::string> whyNotRootsAlone(const std::filesystem::path& location) const;
    /// Whether the bundle at `location` (canonical) is where the daemon's service expects it.
    bool isTheInstalledCopy(const std::filesystem::path& location) const;

    std::filesystem::path bundle_;
    Machine machine_;
    /// Held by a running unregistration too, which may outlive this object.
    std::shared_ptr<State> state_;
    /// What the log last said is wrong with the installed copy.
    mutable std::optional<std::string> loggedFault_;
};

}  // namespace zavrino
