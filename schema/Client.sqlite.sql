-- The door-lock record store, Client.mdb, as an SQLite database.
-- Times are text in local time, "yyyy-mm-dd hh:nn:ss.zzz"; Booleans are 0 and 1.

CREATE TABLE T_Room (
    RoomNo          TEXT NOT NULL UNIQUE,
    LastCheckInTime DATETIME
);

CREATE TABLE T_IssueCardRecord (
    RegisterId      TEXT,
    CardNo          TEXT,
    RoomNo          TEXT,
    CardType        INTEGER,
    LastCheckInTime DATETIME,
    CheckInTime     DATETIME,
    CheckOutTime    DATETIME,
    IsCopy          BOOLEAN,
    GuestName       TEXT,
    OpratingTime    DATETIME
);

-- What the records are looked up by: one room's cards newest first, a period of issue, a registration.
-- doorlock-newdb --upgrade adds these to a store made before them; the server needs none of them.
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_RoomNo_OpratingTime ON T_IssueCardRecord (RoomNo, OpratingTime);
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_OpratingTime ON T_IssueCardRecord (OpratingTime);
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_RegisterId ON T_IssueCardRecord (RegisterId);
