#include "records/DoorlockRecordManagerUnit.h"

#include "common/ClockUnit.h"
#include "common/Platform.h"
#include "common/TextUnit.h"
#include "records/LogFileUnit.h"
#include "records/SqliteDoorlockStoreUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iterator>
#include <optional>

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

namespace {

using std::chrono::steady_clock;

std::string StoreTimeText(TDateTime time) {
    return time == 0 ? std::string() : DateTimeToStoreText(time);
}

std::string EntryText(const TJournalEntry& entry) {
    switch (entry.Kind) {
    case TJournalEntry::TKind::UpdateRoom:
    case TJournalEntry::TKind::AddRoom:
        return "房间入住时间: RoomNo=" + EscapeForLog(entry.Record.RoomNo) +
               " LastCheckInTime=" + StoreTimeText(entry.Record.LastCheckInTime);
    case TJournalEntry::TKind::IssueCardRecord:
        break;
    }
    return "发卡记录: " + IssueCardRecordText(entry.Record);
}

bool IsRoomEntry(const TJournalEntry& entry) {
    return entry.Kind != TJournalEntry::TKind::IssueCardRecord;
}

} // namespace

std::string IssueCardRecordText(const TIssueCardRecord& r) {
    return "RegisterId=" + EscapeForLog(r.RegisterId) + " CardNo=" + EscapeForLog(r.CardNo) +
           " RoomNo=" + EscapeForLog(r.RoomNo) + " CardType=" + std::to_string(r.CardType) +
           " LastCheckInTime=" + StoreTimeText(r.LastCheckInTime) +
           " CheckInTime=" + StoreTimeText(r.CheckInTime) + " CheckOutTime=" + StoreTimeText(r.CheckOutTime) +
           " IsCopy=" + (r.IsCopy ? "1" : "0") + " GuestName=" + EscapeForLog(r.GuestName) +
           " OpratingTime=" + StoreTimeText(r.OpratingTime);
}

TDoorlockRecordManager::TDoorlockRecordManager(std::string fileName)
    : TDoorlockRecordManager(fileName, std::make_unique<TSqliteDoorlockStore>(fileName)) {}

TDoorlockRecordManager::TDoorlockRecordManager(std::string fileName, std::unique_ptr<TDoorlockStore> store)
    : FileName(std::move(fileName)), JournalFileName(JournalFileNameFor(FileName)), store_(std::move(store)),
      reader_(store_->NewConnection()) {
    // What an earlier run journaled goes first, before anything of this run.
    {
        std::lock_guard append(appendMutex_);
        // Held first: a disk already full at start-up still has the reserve of the last run for the journal.
        reserve_ = std::make_unique<TSpaceReserve>(JournalReserveFileNameFor(JournalFileName), ReserveBytes);
        if (!reserve_->Hold()) {
            LogAndReport("无法建立备用空间文件" + reserve_->Path() + "(" +
                         std::to_string(ReserveBytes >> 20) + " MB): " + std::strerror(reserve_->Error()) +
                         "；磁盘写满时发卡记录可能只能写入日志和标准错误输出");
        }
        std::string failure;
        std::vector<TJournalEntry> left;
        journal_ = OpenJournalLocked(std::nullopt, &left, failure);
        if (journal_ == nullptr) {
            LogAndReport(failure);
        }
        for (TJournalEntry& entry : left) {
            QueueLocked(std::move(entry), true);
        }
        if (!queue_.empty()) {
            Log("记录暂存文件中有" + std::to_string(queue_.size()) +
                "条上次运行未写入记录库的记录，将依次写入");
        }
        journalNeedsCare_ = journal_ == nullptr || !reserve_->Held();
    }
    // A refused room time answers the room's lookups until a later one of the room is stored; one waiting
    // in the journal is later already.
    if (journal_ != nullptr) {
        try {
            refusedKept_ = journal_->LoadRefused();
            for (const TRefusedWrite& refused : refusedKept_) {
                if (refused.AnswersLookups && IsRoomEntry(refused.Entry)) {
                    const TIssueCardRecord& r = refused.Entry.Record;
                    pendingRoomTimes_.try_emplace(r.RoomNo, TRoomTime{++order_, r.LastCheckInTime});
                    refusedRooms_.insert(r.RoomNo);
                }
            }
        } catch (const EJournalError& error) {
            LogAndReport(error.what());
        }
    }
    journalOpened_ = journal_ != nullptr;
    writer_ = std::thread([this] { WriterLoop(); });
}

TDoorlockRecordManager::~TDoorlockRecordManager() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        giveUpAt_ = steady_clock::now() + ShutdownWait;
    }
    wake_.notify_all();
    writer_.join();

    size_t journaled = 0;
    for (const TPending& pending : queue_) {
        if (pending.Entry.Seq != 0) {
            ++journaled;
        } else {
            LogAndReport("未写入记录库的记录已丢失: " + EntryText(pending.Entry));
        }
    }
    if (journaled > 0) {
        LogAndReport(std::to_string(journaled) + "条记录尚未写入记录库，保存在" + JournalFileName +
                         "中，下次启动时写入",
                     TReportLevel::Warning);
    }
    std::lock_guard store(storeMutex_);
    store_->Close();
    std::lock_guard reader(readerMutex_);
    reader_->Close();
}

void TDoorlockRecordManager::Open() {
    {
        std::lock_guard store(storeMutex_);
        try {
            store_->Open();
        } catch (const std::exception& error) {
            LogAndReport(error.what(), TReportLevel::Warning);
            // A database that opened but lacks a table is still used: each statement says what it misses.
            if (!store_->IsOpen()) {
                std::lock_guard lock(mutex_);
                down_ = true;
                downReason_ = error.what();
                retryAt_ = steady_clock::now() + retryInterval_;
            }
        }
    }
    wake_.notify_all();
    std::lock_guard reader(readerMutex_);
    try {
        reader_->SetWaitLimit(LookupWait);
        reader_->Open();
    } catch (const EDatabaseError&) {
        // Said already for the writer's connection; the first lookup tries again.
    }
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
    const TRoomTimeLookup found = LookUpLastCheckInTime(RoomNo);
    return found.State == TRoomTimeLookup::TState::Found ? found.Time : 0;
}

TRoomTimeLookup TDoorlockRecordManager::LookUpLastCheckInTime(const std::string& RoomNo, TLookupRetry retry) {
    TRoomTimeLookup result;
    {
        std::lock_guard lock(mutex_);
        if (const auto pending = pendingRoomTimes_.find(RoomNo); pending != pendingRoomTimes_.end()) {
            result.State = TRoomTimeLookup::TState::Found;
            result.Time = pending->second.Time;
            return result;
        }
        // One lookup waits for a database that does not answer; those right after it do not.
        if (retry == TLookupRetry::AfterPause && steady_clock::now() < lookupRetryAt_) {
            result.State = TRoomTimeLookup::TState::Unknown;
            result.Reason = lookupFailure_;
            return result;
        }
    }
    std::lock_guard reader(readerMutex_);
    try {
        reader_->SetWaitLimit(LookupWait);
        EnsureOpen(*reader_);
        const TDateTime time = reader_->GetLastCheckInTime(RoomNo);
        result.State = time != 0 ? TRoomTimeLookup::TState::Found : TRoomTimeLookup::TState::NoTime;
        result.Time = time;
        std::lock_guard lock(mutex_);
        lookupRetryAt_ = {};
        lookupRetryInterval_ = LookupRetryInterval;
    } catch (const EDatabaseError& error) {
        result.State = TRoomTimeLookup::TState::Unknown;
        result.Reason = error.what();
        Log(error.what());
        if (!error.Refused) {
            std::lock_guard lock(mutex_);
            lookupFailure_ = error.what();
            lookupRetryAt_ = steady_clock::now() + lookupRetryInterval_;
            lookupRetryInterval_ = std::min(lookupRetryInterval_ * 2, MaxLookupRetryInterval);
        }
    }
    return result;
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
    Write({TJournalEntry::Room(TJournalEntry::TKind::UpdateRoom, RoomNo, LastCheckInTime)});
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    Write({TJournalEntry::Room(TJournalEntry::TKind::AddRoom, RoomNo, LastCheckInTime)});
}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                                const std::string& RoomNo, int32_t CardType,
                                                TDateTime LastCheckInTime, TDateTime CheckInTime,
                                                TDateTime CheckOutTime, bool IsCopy,
                                                const std::string& GuestName, TDateTime OpratingTime) {
    TJournalEntry entry;
    entry.Kind = TJournalEntry::TKind::IssueCardRecord;
    entry.Record = {RegisterId,  CardNo,       RoomNo, CardType,  LastCheckInTime,
                    CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime};
    Write({entry});
}

int64_t TDoorlockRecordManager::Write(std::vector<TJournalEntry> entries, bool RoomIsNew) {
    const int64_t staged = Stage(std::move(entries), RoomIsNew);
    WaitUntilJournaled(staged);
    return staged;
}

int64_t TDoorlockRecordManager::Stage(std::vector<TJournalEntry> entries, bool RoomIsNew) {
    if (entries.empty()) {
        return 0;
    }
    std::vector<std::string> newRooms;
    int64_t staged = 0;
    {
        std::lock_guard lock(mutex_);
        for (TJournalEntry& entry : entries) {
            // A room with an entry still waiting is entered by that one.
            const bool announced =
                RoomIsNew && IsRoomEntry(entry) && !pendingRoomTimes_.contains(entry.Record.RoomNo);
            if (announced) {
                newRooms.push_back("新建房间" + EscapeForLog(entry.Record.RoomNo));
            }
            QueueLocked(std::move(entry), false, false, announced);
        }
        staged = order_;
    }
    for (const std::string& line : newRooms) {
        Log(line);
    }
    return staged;
}

void TDoorlockRecordManager::WaitUntilJournaled(int64_t staged) {
    if (staged == 0) {
        return;
    }
    std::lock_guard append(appendMutex_);
    std::vector<TJournalEntry> entries;
    std::vector<int64_t> orders;
    {
        std::lock_guard lock(mutex_);
        if (appendedThrough_ >= staged) {
            return; // appended with another card's
        }
        // What is not yet in the journal is always the queue's tail.
        auto first = queue_.end();
        while (first != queue_.begin() && !std::prev(first)->Appended) {
            --first;
        }
        for (auto pending = first; pending != queue_.end(); ++pending) {
            entries.push_back(pending->Entry);
            orders.push_back(pending->Order);
        }
    }
    std::string failure = EnsureJournalLocked();
    if (journal_ != nullptr) {
        try {
            journal_->Append(entries, Clock().Now());
        } catch (const EJournalError& error) {
            failure = error.what();
            if (error.Kind == EJournalError::TKind::NoSpace) {
                walToTruncate_ = true;
                journalNeedsCare_ = true;
            }
            // The reserve is there for this moment: the disk's room goes to the answered card.
            if (error.Kind == EJournalError::TKind::NoSpace &&
                (UseReserveLocked() || journal_->TruncateWal())) {
                try {
                    journal_->Append(entries, Clock().Now());
                    failure.clear();
                } catch (const EJournalError& again) {
                    failure = again.what();
                }
            }
        }
    }
    if (!failure.empty()) {
        ReportJournalFailure(failure, entries);
    }
    {
        std::lock_guard lock(mutex_);
        size_t next = 0;
        for (TPending& pending : queue_) {
            if (!pending.Appended && next < orders.size() && pending.Order == orders[next]) {
                pending.Entry.Seq = entries[next].Seq;
                pending.Appended = true;
                ++next;
            }
        }
        if (!orders.empty()) {
            appendedThrough_ = std::max(appendedThrough_, orders.back());
        }
    }
    wake_.notify_all();
}

// A room's newest time is what its lookups find until the writer has stored it.
void TDoorlockRecordManager::QueueLocked(TJournalEntry entry, bool uncertain, bool appended, bool announced) {
    TPending pending{std::move(entry), uncertain, ++order_, appended, announced, std::nullopt, {}};
    if (IsRoomEntry(pending.Entry)) {
        pendingRoomTimes_[pending.Entry.Record.RoomNo] = {pending.Order,
                                                          pending.Entry.Record.LastCheckInTime};
    }
    queue_.push_back(std::move(pending));
}

// Written in full where it can still be found, since the card is written and answered all the same; the
// reason is said once a minute at most.
void TDoorlockRecordManager::ReportJournalFailure(const std::string& error,
                                                  const std::vector<TJournalEntry>& entries) {
    for (const TJournalEntry& entry : entries) {
        LogAndReport("未能写入记录暂存文件，只在内存中等待写入记录库: " + EntryText(entry));
    }
    std::lock_guard lock(mutex_);
    ++journalFailures_;
    const auto now = steady_clock::now();
    if (journalFailureLoggedAt_ == steady_clock::time_point{} ||
        now - journalFailureLoggedAt_ >= std::chrono::minutes(1)) {
        journalFailureLoggedAt_ = now;
        LogAndReport(error + " (" + std::to_string(journalFailures_) +
                     "次写入未能保存到暂存文件；记录已完整写入日志和标准错误输出)");
        journalFailures_ = 0;
    }
}

std::string TDoorlockRecordManager::EnsureJournalLocked() {
    std::string lost;
    std::optional<TFileIdentity> ours;
    if (journal_ != nullptr) {
        lost = journal_->Lost();
        if (lost.empty()) {
            return {};
        }
        journalLastSeq_ = std::max(journalLastSeq_, journal_->LastSeq());
        ours = journal_->Identity();
        journal_.reset();
    }
    std::string failure;
    std::unique_ptr<TRecordJournal> fresh = OpenJournalLocked(ours, nullptr, failure);
    std::unique_lock lock(mutex_);
    // Every entry the store still owes, in the queue's order; the tail not yet appended is its caller's.
    std::vector<TJournalEntry> entries;
    for (const TPending& pending : queue_) {
        if (pending.Appended) {
            entries.push_back(pending.Entry);
        }
    }
    if (fresh != nullptr) {
        try {
            fresh->Replace(entries, Clock().Now(), journalLastSeq_);
        } catch (const EJournalError& error) {
            failure = error.what();
            if (error.Kind == EJournalError::TKind::NoSpace) {
                lock.unlock();
                const bool room = UseReserveLocked();
                lock.lock();
                // What the queue holds was read under the lock now held again: read it once more.
                entries.clear();
                for (const TPending& pending : queue_) {
                    if (pending.Appended) {
                        entries.push_back(pending.Entry);
                    }
                }
                if (room) {
                    try {
                        fresh->Replace(entries, Clock().Now(), journalLastSeq_);
                        failure.clear();
                    } catch (const EJournalError& again) {
                        failure = again.what();
                    }
                }
            }
        }
    }
    size_t next = 0;
    for (TPending& pending : queue_) {
        if (pending.Appended) {
            pending.Entry.Seq = failure.empty() ? entries[next].Seq : 0;
            ++next;
        }
    }
    lock.unlock();
    journal_ = std::move(fresh);
    journalNeedsCare_ = journal_ == nullptr || !reserve_->Held() || walToTruncate_;
    if (failure.empty() && !lost.empty()) {
        // The rows the store refused lived only in the lost file and here.
        for (const TRefusedWrite& refused : refusedKept_) {
            try {
                journal_->MoveToRefused(0, refused);
            } catch (const EJournalError& error) {
                LogAndReport("记录库拒绝的记录未能写入新的记录暂存文件，只在内存中保留: " +
                             std::string(error.what()) + ": " + EntryText(refused.Entry));
            }
        }
    }
    if (failure.empty()) {
        LogAndReport("记录暂存文件" + JournalFileName +
                     (lost.empty() ? std::string("已建立") : lost + "，已重新建立") +
                     "，并写入了尚未写入记录库的" + std::to_string(entries.size()) + "条记录");
        return {};
    }
    if (!lost.empty()) {
        // What the lost file held is now only in memory: each entry in full where it can still be found.
        LogAndReport("记录暂存文件" + JournalFileName + lost + "，无法重新建立: " + failure);
        for (const TJournalEntry& entry : entries) {
            if (entry.Seq != 0) {
                LogAndReport("未能写入记录暂存文件，只在内存中等待写入记录库: " + EntryText(entry));
            }
        }
    }
    return failure;
}

std::unique_ptr<TRecordJournal>
TDoorlockRecordManager::OpenJournalLocked(const std::optional<TFileIdentity>& ours,
                                          std::vector<TJournalEntry>* left, std::string& failure) {
    using TKind = TPathEntry::TKind;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (ours) {
            // Whatever lies at the path now is not the file that was lost: it is kept aside, never used.
            const TPathEntry file = PathEntry(JournalFileName);
            const TPathEntry wal = PathEntry(JournalFileName + "-wal");
            if (file.Kind == TKind::SymbolicLink) {
                failure = MoveJournalAsideLocked("symlink", "是符号链接，不予使用", false);
            } else if (file.Kind == TKind::Other) {
                failure = MoveJournalAsideLocked("not-a-file", "不是普通文件，不予使用", false);
            } else if (file.Kind == TKind::Regular && !(file.Identity == *ours)) {
                if (TExclusiveFileLock probe(JournalFileName); !probe.Held() && probe.HeldByOther()) {
                    failure = "记录暂存文件" + JournalFileName +
                              "正被另一个程序使用(同一文件夹中已有服务器在运行?)";
                    return nullptr;
                }
                failure = MoveJournalAsideLocked("replaced", "已被另一个文件替换", false);
            } else if (wal.Kind != TKind::Missing) {
                // A -wal file without its file, or beside our file after ours went: it belongs to no journal
                // that is to be opened here.
                failure = MoveJournalAsideLocked("stale", "", true);
            }
            if (!failure.empty()) {
                return nullptr;
            }
        }
        std::string aside;
        try {
            auto journal = std::make_unique<TRecordJournal>(JournalFileName);
            if (left != nullptr) {
                *left = journal->Load();
            }
            return journal;
        } catch (const EJournalError& error) {
            failure = error.what();
            switch (error.Kind) {
            case EJournalError::TKind::Unreadable:
                LogAndReport(error.what());
                aside = MoveJournalAsideLocked("unreadable", "无法读取", false);
                break;
            case EJournalError::TKind::NotAFile:
                aside = PathEntry(JournalFileName).Kind == TKind::SymbolicLink
                            ? MoveJournalAsideLocked("symlink", "是符号链接，不予使用", false)
                            : MoveJournalAsideLocked("not-a-file", "不是普通文件，不予使用", false);
                break;
            case EJournalError::TKind::NoSpace:
                if (!UseReserveLocked()) {
                    return nullptr;
                }
                break;
            case EJournalError::TKind::Other:
                return nullptr;
            }
        }
        if (!aside.empty()) {
            failure = aside;
            return nullptr;
        }
    }
    return nullptr;
}

std::string TDoorlockRecordManager::MoveJournalAsideLocked(const std::string& why, const std::string& said,
                                                           bool walOnly) {
    const std::string stamp = FormatDateTime("yyyymmdd-hhnnss", Clock().Now());
    std::string base = JournalFileName + "." + why + "-" + stamp;
    for (int n = 2; PathEntry(base).Kind != TPathEntry::TKind::Missing ||
                    PathEntry(base + "-wal").Kind != TPathEntry::TKind::Missing;
         ++n) {
        base = JournalFileName + "." + why + "-" + stamp + "-" + std::to_string(n);
    }
    // The -wal and -shm files go with their file, so that the copy kept aside reads as it was.
    const std::vector<std::string> parts =
        walOnly ? std::vector<std::string>{"-wal"} : std::vector<std::string>{"", "-wal", "-shm"};
    for (const std::string& part : parts) {
        if (PathEntry(JournalFileName + part).Kind == TPathEntry::TKind::Missing) {
            continue;
        }
        if (!RenameWithoutReplacing(JournalFileName + part, base + part)) {
            return "记录暂存文件" + JournalFileName + part + "无法改名为" + base + part + ": " +
                   std::strerror(errno);
        }
    }
    LogAndReport(
        walOnly
            ? "记录暂存文件" + JournalFileName + "-wal不属于现在的记录暂存文件，已改名为" + base + "-wal保留"
            : "记录暂存文件" + JournalFileName + said + "，已改名为" + base + "保留，并新建记录暂存文件");
    return {};
}

bool TDoorlockRecordManager::UseReserveLocked() {
    if (reserve_ == nullptr || !reserve_->Held()) {
        return false;
    }
    reserve_->Release();
    reserveInUse_ = true;
    walToTruncate_ = true;
    journalNeedsCare_ = true;
    if (journal_ != nullptr) {
        journal_->TruncateWal();
    }
    reserveReportedAt_ = steady_clock::now();
    LogAndReport(
        "磁盘已满，记录暂存文件无法写入: 已释放备用空间文件" + reserve_->Path() + "(" +
        std::to_string(reserve_->Bytes() >> 20) +
        " MB)，发卡记录继续写入记录暂存文件；请立即清理磁盘，备用空间用完后记录将只能写入日志和标准错误输出");
    return true;
}

void TDoorlockRecordManager::LookAfterJournal() {
    std::lock_guard append(appendMutex_);
    EnsureJournalLocked(); // a failure is said with the next write, which it concerns
    const auto now = steady_clock::now();
    if (!reserve_->Held()) {
        // Made again only when the disk has room for it and as much besides, so that it never fills the disk.
        const std::optional<uint64_t> free = reserve_->FreeSpace();
        if (free && *free >= 2 * reserve_->Bytes() && reserve_->Hold()) {
            LogAndReport(reserveInUse_ ? "磁盘空间已恢复，已重新建立备用空间文件" + reserve_->Path()
                                       : "已建立备用空间文件" + reserve_->Path());
            reserveInUse_ = false;
            std::lock_guard lock(mutex_);
            // The store may have waited for the disk as well: it is tried at once.
            if (down_) {
                retryAt_ = now;
            }
        } else if (reserveInUse_ && now - reserveReportedAt_ >= std::chrono::minutes(1)) {
            reserveReportedAt_ = now;
            LogAndReport("磁盘仍然已满，备用空间文件" + reserve_->Path() + "已在使用中；请立即清理磁盘");
        }
    }
    // Once everything the full disk held up is stored, the -wal file gives its room back.
    if (walToTruncate_ && PendingCount() == 0 && journal_ != nullptr && journal_->TruncateWal()) {
        walToTruncate_ = false;
    }
    journalNeedsCare_ = journal_ == nullptr || !reserve_->Held() || walToTruncate_;
    wake_.notify_all();
}

bool TDoorlockRecordManager::WaitUntilStored(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    drained_.wait_for(lock, limit, [this] { return queue_.empty() || (down_ && !busy_); });
    return queue_.empty();
}

bool TDoorlockRecordManager::WaitUntilWritten(int64_t written, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto done = [&] { return queue_.empty() || queue_.front().Order > written; };
    drained_.wait_for(lock, limit, [&] { return done() || down_; });
    return done();
}

size_t TDoorlockRecordManager::PendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void TDoorlockRecordManager::MarkDown(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (!down_) {
        retryInterval_ = RetryInterval;
        LogAndReport("记录库暂时无法使用，发卡记录先保存在" + JournalFileName +
                     "中，恢复后依次写入: " + reason);
    } else {
        retryInterval_ = std::min(retryInterval_ * 2, MaxRetryInterval);
        // Each new reason once, so the log tells what to fix without a line for every retry.
        if (reason != downReason_) {
            LogAndReport("记录库仍无法使用: " + reason);
        }
    }
    down_ = true;
    downReason_ = reason;
    retryAt_ = steady_clock::now() + retryInterval_;
}

void TDoorlockRecordManager::MarkUp(size_t justWritten) {
    std::lock_guard lock(mutex_);
    if (down_) {
        const size_t waiting = queue_.size() + justWritten;
        LogAndReport(waiting == 0 ? std::string("记录库已恢复")
                                  : "记录库已恢复，暂存的" + std::to_string(waiting) + "条记录将依次写入",
                     TReportLevel::Info);
    }
    down_ = false;
    downReason_.clear();
    retryInterval_ = RetryInterval;
    // The database answers again: lookups may ask it at once.
    lookupRetryAt_ = {};
    lookupRetryInterval_ = LookupRetryInterval;
}

void TDoorlockRecordManager::WriterLoop() {
    NameCurrentThread("record-writer");
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = steady_clock::now();
        const bool retryDue = down_ && now >= retryAt_;
        const bool ready = !queue_.empty() && queue_.front().Appended;
        if (stopping_ && (!ready || down_ || now >= giveUpAt_)) {
            break;
        }
        const bool journalCare = !queue_.empty() || journalNeedsCare_;
        if (journalCare && now >= nextJournalLook_) {
            nextJournalLook_ = now + JournalCheckInterval;
            lock.unlock();
            LookAfterJournal();
            lock.lock();
            continue;
        }
        if (ready && (!down_ || retryDue)) {
            busy_ = true;
            lock.unlock();
            std::string failure;
            bool ok = false;
            try {
                ok = WriteBatch();
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!ok) {
                MarkDown(failure);
            }
            lock.lock();
            busy_ = false;
            drained_.notify_all();
            continue;
        }
        drained_.notify_all();
        auto until = steady_clock::time_point::max();
        if (down_ && ready) {
            until = stopping_ ? std::min(retryAt_, giveUpAt_) : retryAt_;
        }
        if (journalCare) {
            until = std::min(until, nextJournalLook_);
        }
        if (until == steady_clock::time_point::max()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, until);
        }
    }
    busy_ = false;
    drained_.notify_all();
}

void TDoorlockRecordManager::EnsureOpen(TDoorlockStore& store) {
    if (store.IsOpen()) {
        return;
    }
    try {
        store.Open();
    } catch (const EDatabaseError& error) {
        // A database that opened but lacks a table is still used: each statement says what it misses.
        if (!store.IsOpen()) {
            throw;
        }
        Log(error.what());
    }
}

// The log line of a room entered that nobody named yet, if any; it is written once the batch is committed.
std::optional<std::string> TDoorlockRecordManager::ApplyLocked(const TPending& pending) {
    const TIssueCardRecord& r = pending.Entry.Record;
    switch (pending.Entry.Kind) {
    case TJournalEntry::TKind::UpdateRoom:
        if (store_->UpdateLastCheckInTime(r.RoomNo, r.LastCheckInTime) > 0) {
            return std::nullopt;
        }
        break;
    case TJournalEntry::TKind::AddRoom:
        if (pending.Uncertain && store_->GetLastCheckInTime(r.RoomNo) == r.LastCheckInTime) {
            return std::nullopt;
        }
        break;
    case TJournalEntry::TKind::IssueCardRecord:
        if (!pending.Uncertain || !store_->HasIssueCardRecord(r)) {
            store_->AddIssueCardRecord(r);
        }
        return std::nullopt;
    }
    if (store_->AddRoom(r.RoomNo, r.LastCheckInTime)) {
        if (pending.Announced) {
            return std::nullopt;
        }
        return "新建房间" + EscapeForLog(r.RoomNo);
    }
    // Another desk entered the room first; its time stays.
    return "房间" + EscapeForLog(r.RoomNo) + "已存在，未新建";
}

bool TDoorlockRecordManager::WriteBatch() {
    std::vector<TPending> batch;
    {
        std::lock_guard lock(mutex_);
        const size_t limit = std::min<size_t>(nextBatchLimit_, MaxBatch);
        for (auto pending = queue_.begin();
             pending != queue_.end() && pending->Appended && batch.size() < limit; ++pending) {
            batch.push_back(*pending);
        }
    }
    nextBatchLimit_ = MaxBatch;

    std::vector<std::string> lines;
    size_t refusedAt = batch.size();
    std::string refusal;
    std::optional<TIssueCardRecord> substitute;
    {
        std::lock_guard store(storeMutex_);
        store_->SetWaitLimit(WriterWait);
        EnsureOpen(*store_);
        size_t at = 0;
        bool committing = false;
        try {
            store_->BeginBatch();
            for (; at < batch.size(); ++at) {
                if (std::optional<std::string> line = ApplyLocked(batch[at])) {
                    lines.push_back(std::move(*line));
                }
            }
            committing = true;
            store_->CommitBatch();
        } catch (const EDatabaseError& error) {
            store_->RollbackBatch();
            // A store that lacks a table or a right turns every row down alike: it is a store that is away.
            if (error.Refusal == TRefusal::None || error.Refusal == TRefusal::Store) {
                if (committing) {
                    std::lock_guard lock(mutex_);
                    for (size_t i = 0; i < batch.size() && i < queue_.size(); ++i) {
                        queue_[i].Uncertain = true;
                    }
                }
                throw;
            }
            refusedAt = at;
            refusal = error.what();
            const TPending& first = batch[0];
            if (at == 0 && error.Refusal == TRefusal::Characters && !first.Original &&
                !IsRoomEntry(first.Entry)) {
                TIssueCardRecord held = first.Entry.Record;
                for (std::string* text : {&held.RegisterId, &held.CardNo, &held.RoomNo, &held.GuestName}) {
                    *text = store_->HoldableText(*text);
                }
                const TIssueCardRecord& r = first.Entry.Record;
                if (held.RegisterId != r.RegisterId || held.CardNo != r.CardNo || held.RoomNo != r.RoomNo ||
                    held.GuestName != r.GuestName) {
                    substitute = std::move(held);
                }
            }
        }
    }

    if (refusedAt < batch.size()) {
        if (refusedAt > 0) {
            // The rows before the refused one go on their own first; the refused one is then handled alone.
            nextBatchLimit_ = refusedAt;
            MarkUp(0);
            return true;
        }
        if (substitute) {
            // Only characters are the cause: the record goes on with "?" for them, alone.
            {
                std::lock_guard lock(mutex_);
                TPending& front = queue_.front();
                front.Original = front.Entry.Record;
                front.Substitution = refusal;
                front.Entry.Record = std::move(*substitute);
            }
            nextBatchLimit_ = 1;
            MarkUp(0);
            return true;
        }
        MoveFrontToRefused(batch[0], refusal);
        MarkUp(0);
        return true;
    }

    std::vector<int64_t> seqs = unremoved_;
    // Said before the entries leave the queue, so whoever waits for them finds the lines in the log.
    MarkUp(0);
    for (const std::string& line : lines) {
        Log(line);
    }
    std::vector<std::string> released = unreleasedRooms_;
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < batch.size(); ++i) {
            const TPending& done = queue_.front();
            // Its number as of now: a journal made anew numbers the entries it was given anew.
            batch[i].Entry.Seq = done.Entry.Seq;
            // A record stored with "?" leaves the pending rows only together with its original's keeping.
            if (done.Entry.Seq != 0 && !done.Original) {
                seqs.push_back(done.Entry.Seq);
            }
            if (IsRoomEntry(done.Entry)) {
                const auto room = pendingRoomTimes_.find(done.Entry.Record.RoomNo);
                if (room != pendingRoomTimes_.end() && room->second.Order == done.Order) {
                    pendingRoomTimes_.erase(room);
                }
                if (refusedRooms_.erase(done.Entry.Record.RoomNo) > 0) {
                    released.push_back(done.Entry.Record.RoomNo);
                }
            }
            queue_.pop_front();
        }
    }
    // The answers waiting for these writes go now; the journal lets go of them after. A kill in between
    // replays them as uncertain, and nothing is stored twice.
    drained_.notify_all();
    std::lock_guard append(appendMutex_);
    KeepOriginals(batch);
    if (journal_ != nullptr) {
        try {
            // Before the entries that replaced them leave the journal: a kill in between replays those.
            journal_->ReleaseRefusedRoomTimes(released);
            for (TRefusedWrite& refused : refusedKept_) {
                if (IsRoomEntry(refused.Entry) && std::find(released.begin(), released.end(),
                                                            refused.Entry.Record.RoomNo) != released.end()) {
                    refused.AnswersLookups = false;
                }
            }
            unreleasedRooms_.clear();
            journal_->Remove(seqs);
            unremoved_.clear();
        } catch (const EJournalError& error) {
            // Kept, in order, and removed with the next batch: a replay must never put an older room time
            // after a newer one.
            unreleasedRooms_ = std::move(released);
            unremoved_ = std::move(seqs);
            LogAndReport(error.what());
        }
    }
    return true;
}

void TDoorlockRecordManager::MoveFrontToRefused(const TPending& pending, const std::string& reason) {
    std::lock_guard append(appendMutex_);
    TRefusedWrite refused;
    refused.Entry = pending.Entry;
    {
        // Its number as of now: a journal made anew numbers the entries it was given anew.
        std::lock_guard lock(mutex_);
        refused.Entry.Seq = queue_.front().Entry.Seq;
    }
    // Refused once more after its characters were replaced: the row as it came is what is kept.
    if (pending.Original) {
        refused.Entry.Record = *pending.Original;
    }
    refused.RefusedAt = Clock().Now();
    refused.Reason = reason;
    const std::string& roomNo = pending.Entry.Record.RoomNo;
    if (IsRoomEntry(pending.Entry)) {
        std::lock_guard lock(mutex_);
        const auto room = pendingRoomTimes_.find(roomNo);
        refused.AnswersLookups = room != pendingRoomTimes_.end() && room->second.Order == pending.Order;
    }
    std::string where = "记录暂存文件" + JournalFileName + "未能打开，记录只写在此处";
    if (journal_ != nullptr) {
        try {
            journal_->MoveToRefused(refused.Entry.Seq, refused);
            refusedKept_.push_back(refused);
            where = "已移入" + JournalFileName + "的拒收记录表";
        } catch (const EJournalError& error) {
            // Pending in the journal still: it waits there, and what follows waits behind it, until the
            // journal takes the move. One only in memory has been written out in full already.
            if (refused.Entry.Seq != 0) {
                throw EJournalError("记录库拒绝的记录未能移入记录暂存文件的拒收记录表，稍后再试: " +
                                    std::string(error.what()));
            }
            where = std::string(error.what()) + "，记录只写在此处";
        }
    }
    LogAndReport("记录库拒绝了这条记录(" + where + "): " + reason + ": " + EntryText(refused.Entry));
    std::lock_guard lock(mutex_);
    if (refused.AnswersLookups) {
        // Its time stays where lookups find it.
        refusedRooms_.insert(roomNo);
    } else if (IsRoomEntry(pending.Entry)) {
        const auto room = pendingRoomTimes_.find(roomNo);
        if (room != pendingRoomTimes_.end() && room->second.Order == pending.Order) {
            pendingRoomTimes_.erase(room);
        }
    }
    queue_.pop_front();
}

void TDoorlockRecordManager::KeepOriginals(const std::vector<TPending>& batch) {
    for (const TPending& pending : batch) {
        if (!pending.Original) {
            continue;
        }
        TRefusedWrite kept;
        kept.Entry = pending.Entry;
        kept.Entry.Record = *pending.Original;
        kept.RefusedAt = Clock().Now();
        kept.Reason = pending.Substitution;
        kept.Substituted = true;
        std::string where = "原记录只写在此处";
        if (journal_ != nullptr) {
            try {
                journal_->MoveToRefused(pending.Entry.Seq, kept);
                refusedKept_.push_back(kept);
                where = "原记录保存在" + JournalFileName + "的拒收记录表中";
            } catch (const EJournalError& error) {
                // Still pending, if it was: the next start finds the row stored and keeps the original then.
                where = std::string(error.what()) +
                        (pending.Entry.Seq != 0 ? "，原记录仍在待写入的记录中" : "，原记录只写在此处");
            }
        }
        LogAndReport("记录库无法保存这条发卡记录中的部分字符，已换成?后写入记录库(" + where +
                     "): " + pending.Substitution + ": 原记录 " + IssueCardRecordText(*pending.Original));
    }
}
