-- The door-lock record store on a PostgreSQL server, shared by several front desks.
-- Times are timestamps without time zone in the desks' local time, to the millisecond.
-- Names are unquoted, so the server folds them to lower case (t_room, lastcheckintime).

CREATE TABLE T_Room (
    RoomNo          text NOT NULL,
    LastCheckInTime timestamp(3) without time zone,
    -- Two desks entering the same new room at once give one row.
    CONSTRAINT UQ_Room_RoomNo UNIQUE (RoomNo)
);

CREATE TABLE T_IssueCardRecord (
    RecordId        bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    RegisterId      text,
    CardNo          text,
    RoomNo          text,
    CardType        integer,
    LastCheckInTime timestamp(3) without time zone,
    CheckInTime     timestamp(3) without time zone,
    CheckOutTime    timestamp(3) without time zone,
    IsCopy          boolean,
    GuestName       text,
    OpratingTime    timestamp(3) without time zone
);

-- What the records are looked up by: one room's cards newest first, a period of issue, a registration.
-- doorlock-newdb --upgrade adds these to a store made before them; the server needs none of them.
-- A room's records lie one to a table page, so its index carries every column: the room's cards are read
-- from the index alone, a few pages instead of a thousand.
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_RoomNo_OpratingTime ON T_IssueCardRecord (RoomNo, OpratingTime)
    INCLUDE (RecordId, RegisterId, CardNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName);
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_OpratingTime ON T_IssueCardRecord (OpratingTime);
CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_RegisterId ON T_IssueCardRecord (RegisterId);
