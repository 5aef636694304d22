#pragma once

// Tells the service manager that started the process (systemd's NOTIFY_SOCKET) about its state, e.g.
// "READY=1" or "STOPPING=1"; nothing happens when no service manager listens. Windows has no such socket:
// there a service reports its state through its own status handle, and this does nothing.
void NotifyServiceManager(const char* State);

// True when standard error is the stream systemd opened into its journal (JOURNAL_STREAM names its device
// and inode), where a line may begin with its syslog level, "<3>". Never on Windows.
bool StandardErrorIsJournal();
