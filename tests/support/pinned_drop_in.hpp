// The drop-in that install writes, byte for byte, as the tests pin it: with the paths the
// service may write to (the ReadWritePaths= line, empty for none).
#pragma once

#include <string>
#include <string_view>

namespace orvex::testing {

// Joins two fixed blocks around the one line that varies. Several paths go in as one string
// separated by spaces: "/srv/a /srv/b" gives "ReadWritePaths=/srv/a /srv/b", while an empty
// argument leaves out the whole line, not just its value. The line matters because
// ProtectSystem=strict makes nearly the whole file system read-only to the service;
// StateDirectory= opens only its own directory. The order of the two SystemCallFilter= lines
// counts as well: the first sets the allowed calls, the second takes the privileged ones out
// again. A changed directive, order or line end here must be matched by what install writes.
inline std::string PinnedDropIn(std::string_view readWritePaths) {
  return std::string("# Written by orvex-connect install; removed by orvex-connect uninstall.\n"
                     "[Unit]\n"
                     "Wants=network-online.target\n"
                     "After=network-online.target time-sync.target\n"
                     "\n"
                     "[Service]\n"
                     "Type=notify\n"
                     "NotifyAccess=main\n"
                     "WatchdogSec=60\n"
                     "EnvironmentFile=-/etc/default/orvex-connect\n"
                     "# The service reads the watched directories and writes only its state, the "
                     "quarantine\n"
                     "# copies and its health file. A site that needs more widens it in a drop-in "
                     "of its own.\n"
                     "NoNewPrivileges=yes\n"
                     "CapabilityBoundingSet=CAP_DAC_READ_SEARCH\n"
                     "ProtectSystem=strict\n"
                     "StateDirectory=orvex-connect\n"
                     "StateDirectoryMode=0700\n") +
         (readWritePaths.empty() ? std::string()
                                 : "ReadWritePaths=" + std::string(readWritePaths) + "\n") +
         std::string("ProtectHome=read-only\n"
                     "PrivateTmp=yes\n"
                     "PrivateDevices=yes\n"
                     "ProtectKernelTunables=yes\n"
                     "ProtectKernelModules=yes\n"
                     "ProtectKernelLogs=yes\n"
                     "ProtectControlGroups=yes\n"
                     "ProtectClock=yes\n"
                     "ProtectHostname=yes\n"
                     "ProtectProc=invisible\n"
                     "ProcSubset=pid\n"
                     "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
                     "RestrictNamespaces=yes\n"
                     "RestrictRealtime=yes\n"
                     "RestrictSUIDSGID=yes\n"
                     "LockPersonality=yes\n"
                     "MemoryDenyWriteExecute=yes\n"
                     "SystemCallFilter=@system-service\n"
                     "SystemCallFilter=~@privileged\n"
                     "SystemCallErrorNumber=EPERM\n"
                     "SystemCallArchitectures=native\n"
                     "UMask=0077\n");
}

} // namespace orvex::testing
