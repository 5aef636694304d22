#include "records/RecordWriterUnit.h"

#include "common/ClockUnit.h"
#include "common/Platform.h"
#include "common/TextUnit.h"
#include "records/LogFileUnit.h"

#include <algorithm>
#include <exception>
#include <iterator>

using std::chrono::steady_clock;

TRecordWriter::TRecordWriter(std::unique_ptr<TDoorlockStore> store, TJournalKeeper& journal,
                             TRoomTimeReader& reader, TLog log)
    : log_(log), journal_(journal), reader_(reader), store_(std::move(store)) {
    {
        // What an earlier run journaled goes first, before anything of this run.
        const TJournalKeeper::TTurn turn = journal_.Turn();
        for (TJournalEntry& entry : journal_.TakeLeft(turn)) {
            QueueLocked(std::move(entry), true);
        }
        if (!queue_.empty()) {
            log_.Write("记录暂存文件中有" + std::to_string(queue_.size()) +
                       "条上次运行未写入记录库的记录，将依次写入");
        }
        // A refused room time answers the room's lookups until a later one of the room is stored; one
        // waiting in the journal is later already.
        for (const TRefusedWrite& refused : journal_.LoadRefused(turn)) {
            if (refused.AnswersLookups && refused.Entry.IsRoom()) {
                const TIssueCardRecord& r = refused.Entry.Record;
                pendingRoomTimes_.try_emplace(r.RoomNo, TRoomTime{++order_, r.LastCheckInTime});
                roomTimesHeld_.store(pendingRoomTimes_.size(), std::memory_order_release);
                refusedRooms_.insert(r.RoomNo);
            }
        }
    }
    thread_ = std::thread([this] { Loop(); });
}

TRecordWriter::~TRecordWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        giveUpAt_ = steady_clock::now() + ShutdownWait;
    }
    wake_.notify_all();
    thread_.join();

    size_t journaled = 0;
    for (const TPending& pending : queue_) {
        if (pending.Entry.Seq != 0) {
            ++journaled;
        } else {
            log_.WriteAndReport("未写入记录库的记录已丢失: " + JournalEntryText(pending.Entry));
        }
    }
    if (journaled > 0) {
        log_.WriteAndReport(std::to_string(journaled) + "条记录尚未写入记录库，保存在" + journal_.FileName +
                                "中，下次启动时写入",
                            TReportLevel::Warning);
    }
    std::lock_guard store(storeMutex_);
    store_->Close();
}

void TRecordWriter::OpenStore() {
    {
        std::lock_guard store(storeMutex_);
        try {
            store_->Open();
        } catch (const std::exception& error) {
            log_.WriteAndReport(error.what(), TReportLevel::Warning);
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
}

int64_t TRecordWriter::Stage(std::vector<TJournalEntry> entries) {
    if (entries.empty()) {
        return 0;
    }
    std::lock_guard lock(mutex_);
    for (TJournalEntry& entry : entries) {
        QueueLocked(std::move(entry), false, false);
    }
    return order_;
}

std::optional<TDateTime> TRecordWriter::NewestRoomTime(const std::string& RoomNo) const {
    if (roomTimesHeld_.load(std::memory_order_acquire) == 0) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (const auto pending = pendingRoomTimes_.find(RoomNo); pending != pendingRoomTimes_.end()) {
        return pending->second.Time;
    }
    return std::nullopt;
}

std::optional<TRecordWriter::TTail> TRecordWriter::Unjournaled(int64_t staged) {
    std::lock_guard lock(mutex_);
    if (appendedThrough_ >= staged) {
        return std::nullopt;
    }
    // What is not yet in the journal is always the queue's tail.
    auto first = queue_.end();
    while (first != queue_.begin() && !std::prev(first)->Appended) {
        --first;
    }
    TTail tail;
    for (auto pending = first; pending != queue_.end(); ++pending) {
        tail.Entries.push_back(pending->Entry);
        tail.Orders.push_back(pending->Order);
    }
    return tail;
}

void TRecordWriter::Journaled(const TTail& tail) {
    {
        std::lock_guard lock(mutex_);
        size_t next = 0;
        for (TPending& pending : queue_) {
            if (!pending.Appended && next < tail.Orders.size() && pending.Order == tail.Orders[next]) {
                pending.Entry.Seq = tail.Entries[next].Seq;
                pending.Appended = true;
                ++next;
            }
        }
        if (!tail.Orders.empty()) {
            appendedThrough_ = std::max(appendedThrough_, tail.Orders.back());
        }
    }
    wake_.notify_all();
}

void TRecordWriter::Journal(int64_t staged) {
    if (staged == 0) {
        return;
    }
    const TJournalKeeper::TTurn turn = journal_.Turn();
    std::optional<TTail> tail = Unjournaled(staged);
    if (!tail) {
        return; // appended with another card's
    }
    journal_.Append(turn, tail->Entries, EnsureJournal(turn));
    Journaled(*tail);
}

TOutcome TRecordWriter::EnsureJournal(const TJournalKeeper::TTurn& turn) {
    TJournalKeeper::TRenewal renewal = journal_.BeginRenewal(turn);
    if (!renewal.Due) {
        return {};
    }
    {
        // The queue stays as it is until the new journal holds what it owes and the numbers it gave.
        std::lock_guard lock(mutex_);
        // Every entry the store still owes, in the queue's order; the tail not yet appended is its caller's.
        std::vector<TJournalEntry> owed;
        for (const TPending& pending : queue_) {
            if (pending.Appended) {
                owed.push_back(pending.Entry);
            }
        }
        const bool filled = journal_.FillRenewal(turn, renewal, owed);
        size_t next = 0;
        for (TPending& pending : queue_) {
            if (pending.Appended) {
                pending.Entry.Seq = filled ? owed[next].Seq : 0;
                ++next;
            }
        }
    }
    return journal_.EndRenewal(turn, renewal);
}

void TRecordWriter::QueueLocked(TJournalEntry entry, bool uncertain, bool appended) {
    TPending pending{std::move(entry), uncertain, ++order_, appended, std::nullopt, {}};
    if (pending.Entry.IsRoom()) {
        pendingRoomTimes_[pending.Entry.Record.RoomNo] = {pending.Order,
                                                          pending.Entry.Record.LastCheckInTime};
        roomTimesHeld_.store(pendingRoomTimes_.size(), std::memory_order_release);
    }
    queue_.push_back(std::move(pending));
}

bool TRecordWriter::WaitUntilStored(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    drained_.wait_for(lock, limit, [this] { return queue_.empty() || (down_ && !busy_); });
    return queue_.empty();
}

bool TRecordWriter::WaitUntilWritten(int64_t written, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto done = [&] { return queue_.empty() || queue_.front().Order > written; };
    drained_.wait_for(lock, limit, [&] { return done() || down_; });
    return done();
}

size_t TRecordWriter::PendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void TRecordWriter::MarkDown(const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (!down_) {
        retryInterval_ = RetryInterval;
        log_.WriteAndReport("记录库暂时无法使用，发卡记录先保存在" + journal_.FileName +
                            "中，恢复后依次写入: " + reason);
    } else {
        retryInterval_ = std::min(retryInterval_ * 2, MaxRetryInterval);
        // Each new reason once, so the log tells what to fix without a line for every retry.
        if (reason != downReason_) {
            log_.WriteAndReport("记录库仍无法使用: " + reason);
        }
    }
    down_ = true;
    downReason_ = reason;
    retryAt_ = steady_clock::now() + retryInterval_;
}

void TRecordWriter::MarkUp() {
    {
        std::lock_guard lock(mutex_);
        if (down_) {
            log_.WriteAndReport(queue_.empty() ? std::string("记录库已恢复")
                                               : "记录库已恢复，暂存的" + std::to_string(queue_.size()) +
                                                     "条记录将依次写入",
                                TReportLevel::Info);
        }
        down_ = false;
        downReason_.clear();
        retryInterval_ = RetryInterval;
    }
    reader_.StoreAnswered();
}

void TRecordWriter::LookAfterJournal() {
    const auto now = steady_clock::now();
    bool roomAgain = false;
    {
        const TJournalKeeper::TTurn turn = journal_.Turn();
        (void)EnsureJournal(turn); // a failure is said with the next write, which it concerns
        roomAgain = journal_.LookAfterSpace(turn, PendingCount());
    }
    if (roomAgain) {
        // The store may have waited for the disk as well: it is tried at once.
        std::lock_guard lock(mutex_);
        if (down_) {
            retryAt_ = now;
        }
    }
    wake_.notify_all();
}

void TRecordWriter::Loop() {
    NameCurrentThread("record-writer");
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto now = steady_clock::now();
        const bool retryDue = down_ && now >= retryAt_;
        const bool ready = !queue_.empty() && queue_.front().Appended;
        if (stopping_ && (!ready || down_ || now >= giveUpAt_)) {
            break;
        }
        const bool journalCare = !queue_.empty() || journal_.NeedsCare();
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
            } catch (...) {
                // The thread's edge: whatever the store raised, the batch waits for the next round.
                failure = "未知异常";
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

// Runs under storeMutex_; the line is written once the batch is committed.
std::optional<std::string> TRecordWriter::Apply(const TPending& pending) {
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
        return "新建房间" + EscapeForLog(r.RoomNo);
    }
    // Another desk entered the room first; its time stays.
    return "房间" + EscapeForLog(r.RoomNo) + "已存在，未新建";
}

bool TRecordWriter::WriteBatch() {
    std::vector<TPending> batch = TakeBatch();
    TBatchOutcome outcome = CommitBatch(batch);
    if (outcome.RefusedAt < batch.size()) {
        AfterRefusal(batch, outcome);
        MarkUp();
        return true;
    }
    ReleaseCommitted(std::move(batch), outcome.Lines);
    return true;
}

std::vector<TRecordWriter::TPending> TRecordWriter::TakeBatch() {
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
    return batch;
}

TRecordWriter::TBatchOutcome TRecordWriter::CommitBatch(const std::vector<TPending>& batch) {
    TBatchOutcome outcome;
    outcome.RefusedAt = batch.size();
    std::lock_guard store(storeMutex_);
    store_->SetWaitLimit(WriterWait);
    EnsureStoreOpen(*store_, log_);
    size_t at = 0;
    bool committing = false;
    try {
        store_->BeginBatch();
        for (; at < batch.size(); ++at) {
            if (std::optional<std::string> line = Apply(batch[at])) {
                outcome.Lines.push_back(std::move(*line));
            }
        }
        committing = true;
        store_->CommitBatch();
    } catch (const EDatabaseError& error) {
        store_->RollbackBatch();
        // A store that lacks a table or a right turns every row down alike: it is a store that is away.
        if (error.Refusal == TRefusal::None || error.Refusal == TRefusal::Store) {
            if (committing) {
                MarkUncertain(batch.size());
            }
            throw;
        }
        outcome.RefusedAt = at;
        outcome.Refusal = error.what();
        if (at == 0 && error.Refusal == TRefusal::Characters) {
            outcome.Substitute = HoldableRecord(batch[0]);
        }
    } catch (...) {
        // Not the database's own failure: the batch is given up like one of a store that is away.
        store_->RollbackBatch();
        if (committing) {
            MarkUncertain(batch.size());
        }
        throw;
    }
    return outcome;
}

void TRecordWriter::MarkUncertain(size_t count) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < count && i < queue_.size(); ++i) {
        queue_[i].Uncertain = true;
    }
}

// Runs under storeMutex_.
std::optional<TIssueCardRecord> TRecordWriter::HoldableRecord(const TPending& pending) {
    if (pending.Original || pending.Entry.IsRoom()) {
        return std::nullopt;
    }
    TIssueCardRecord held = pending.Entry.Record;
    for (std::string* text : {&held.RegisterId, &held.CardNo, &held.RoomNo, &held.GuestName}) {
        *text = store_->HoldableText(*text);
    }
    const TIssueCardRecord& r = pending.Entry.Record;
    if (held.RegisterId == r.RegisterId && held.CardNo == r.CardNo && held.RoomNo == r.RoomNo &&
        held.GuestName == r.GuestName) {
        return std::nullopt;
    }
    return held;
}

void TRecordWriter::AfterRefusal(const std::vector<TPending>& batch, TBatchOutcome& outcome) {
    if (outcome.RefusedAt > 0) {
        // The rows before the refused one go on their own first; the refused one is then handled alone.
        nextBatchLimit_ = outcome.RefusedAt;
        return;
    }
    if (outcome.Substitute) {
        // Only characters are the cause: the record goes on with "?" for them, alone.
        SubstituteFront(std::move(*outcome.Substitute), outcome.Refusal);
        nextBatchLimit_ = 1;
        return;
    }
    MoveFrontToRefused(batch[0], outcome.Refusal);
}

void TRecordWriter::SubstituteFront(TIssueCardRecord held, const std::string& reason) {
    std::lock_guard lock(mutex_);
    TPending& front = queue_.front();
    front.Original = front.Entry.Record;
    front.Substitution = reason;
    front.Entry.Record = std::move(held);
}

void TRecordWriter::ReleaseCommitted(std::vector<TPending> batch, const std::vector<std::string>& lines) {
    std::vector<int64_t> seqs = unremoved_;
    // Said before the entries leave the queue, so whoever waits for them finds the lines in the log.
    MarkUp();
    for (const std::string& line : lines) {
        log_.Write(line);
    }
    std::vector<std::string> released = unreleasedRooms_;
    PopCommitted(batch, seqs, released);
    // The answers waiting for these writes go now; the journal lets go of them after. A kill in between
    // replays them as uncertain, and nothing is stored twice.
    drained_.notify_all();
    const TJournalKeeper::TTurn turn = journal_.Turn();
    KeepOriginals(turn, batch);
    try {
        if (journal_.Release(turn, released, seqs)) {
            unreleasedRooms_.clear();
            unremoved_.clear();
        }
    } catch (const EJournalError& error) {
        // Kept, in order, and removed with the next batch: a replay must never put an older room time after
        // a newer one.
        unreleasedRooms_ = std::move(released);
        unremoved_ = std::move(seqs);
        log_.WriteAndReport(error.what());
    }
}

void TRecordWriter::PopCommitted(std::vector<TPending>& batch, std::vector<int64_t>& seqs,
                                 std::vector<std::string>& released) {
    std::lock_guard lock(mutex_);
    for (TPending& committed : batch) {
        const TPending& done = queue_.front();
        // Its number as of now: a journal made anew numbers the entries it was given anew.
        committed.Entry.Seq = done.Entry.Seq;
        // A record stored with "?" leaves the pending rows only together with its original's keeping.
        if (done.Entry.Seq != 0 && !done.Original) {
            seqs.push_back(done.Entry.Seq);
        }
        if (done.Entry.IsRoom()) {
            const auto room = pendingRoomTimes_.find(done.Entry.Record.RoomNo);
            if (room != pendingRoomTimes_.end() && room->second.Order == done.Order) {
                pendingRoomTimes_.erase(room);
                roomTimesHeld_.store(pendingRoomTimes_.size(), std::memory_order_release);
            }
            if (refusedRooms_.erase(done.Entry.Record.RoomNo) > 0) {
                released.push_back(done.Entry.Record.RoomNo);
            }
        }
        queue_.pop_front();
    }
}

void TRecordWriter::MoveFrontToRefused(const TPending& pending, const std::string& reason) {
    const TJournalKeeper::TTurn turn = journal_.Turn();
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
    if (pending.Entry.IsRoom()) {
        std::lock_guard lock(mutex_);
        const auto room = pendingRoomTimes_.find(roomNo);
        refused.AnswersLookups = room != pendingRoomTimes_.end() && room->second.Order == pending.Order;
    }
    const std::string where = journal_.MoveToRefused(turn, refused.Entry.Seq, refused);
    log_.WriteAndReport("记录库拒绝了这条记录(" + where + "): " + reason + ": " +
                        JournalEntryText(refused.Entry));
    std::lock_guard lock(mutex_);
    if (refused.AnswersLookups) {
        // Its time stays where lookups find it.
        refusedRooms_.insert(roomNo);
    } else if (pending.Entry.IsRoom()) {
        const auto room = pendingRoomTimes_.find(roomNo);
        if (room != pendingRoomTimes_.end() && room->second.Order == pending.Order) {
            pendingRoomTimes_.erase(room);
            roomTimesHeld_.store(pendingRoomTimes_.size(), std::memory_order_release);
        }
    }
    queue_.pop_front();
}

void TRecordWriter::KeepOriginals(const TJournalKeeper::TTurn& turn, const std::vector<TPending>& batch) {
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
        const std::string where = journal_.KeepOriginal(turn, pending.Entry.Seq, kept);
        log_.WriteAndReport("记录库无法保存这条发卡记录中的部分字符，已换成?后写入记录库(" + where + "): " +
                            pending.Substitution + ": 原记录 " + IssueCardRecordText(*pending.Original));
    }
}
