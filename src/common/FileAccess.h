#pragma once

#include "common/ResultUnit.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Why a rename that never replaces did not happen: To was there already, or another reason.
enum class TRenameRefusal { TargetExists, Failed };

// Renames `from` to `to` unless `to` exists already, which is never replaced; otherwise the system's reason.
TOutcomeOf<TRenameRefusal> RenameWithoutReplacing(const std::string& from, const std::string& to);

// Why a file gave no content: nothing stands at Path, or what stands there (a dangling symbolic link too)
// could not be read.
enum class TFileRead { Missing, Unreadable };

// The whole content of the regular file path. Missing when nothing is there; Unreadable, with why in
// Chinese and the system's reason as it comes, when it is not a regular file (reading never blocks on a
// FIFO nor takes a folder or device for the file) or cannot be read.
TResult<std::string, TFileRead> ReadRegularFile(const std::string& path);

// Done when the file path can be opened for appending (it is created, mode 0640 less the umask, when
// missing); otherwise the system's reason. Never waits on a FIFO.
TOutcome CheckAppendable(const std::string& path);

// Done when the device path (a serial port) can be opened for reading and writing; otherwise the system's
// reason as it comes, or "不是设备文件" for what opens but is no device. It is closed again at once and
// opening it never waits for the line.
TOutcome CheckDeviceOpens(const std::string& path);

// Replaces the content of the file path with what change makes of its present content ("" when the file is
// missing; nothing is written when the content stays the same). The new content goes to a temporary file in
// the same folder that then replaces the old one, so a failure at any step leaves the old file whole; the
// owner carries over, and so does the mode less any right of others; a new file gets mode 0640 less the
// umask; a symbolic link is written through to its target. When the folder refuses the temporary file but
// the file itself is writable, the file is rewritten in place after its space has been reserved. False, with
// the file as it was, when the content could not be stored.
bool ReplaceFileContent(const std::string& path, const std::function<std::string(std::string_view)>& change);
