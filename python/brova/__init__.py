"""brova: read spacecraft telemetry from a telemetry server into NumPy arrays.

    import brova

    with brova.connect("demo sc1 mag survey", server="127.0.0.1", port=5009) as c:
        c.select_stream("MAG_LIVE.daq")
        table = c.read_table(["Bx", "By", "Bz", "FRAME", "MODE"], max_events=3600)
    print(table.time[0], table.Bx.mean(), table.MODE[:3])

    with brova.connect(("demo", "sc1", "mag", "survey")) as c:    # server from the site file
        c.select_stream("MAG_SURVEY_2024_061_0000.tmd")
        while c.find_event():
            print(brova.format_comparison(c.position), c.read("Bx", "r8")[0], c.read("MODE", "char"))

The names:

- connect(), Connection: a connection with its domain; single reads (find_event,
  position, read), bulk reads into columns (read_table -> Table) or event by
  event (events -> Event), help() and error_stack();
- Error, ServerError: every failure (code, name, message, description);
  the client's own codes as ERR_... (brova.ERR_TIMEOUT is -1210, TM_ERR_TIMEOUT);
- ur8_to_datetime, datetime_to_ur8, ur8_to_datetime64, datetime64_to_ur8,
  to_ur8, the text forms format_absolute / format_comparison / format_plain /
  format_french and parse_absolute / parse_comparison;
- sites(): the user's site file.

The package is a binding of the brova client library, built in (no other
library to find at run time). Error texts come from the database in
$KORVEL_Brova_Client_Home/config/BrovaErrorDB.xml when the variable is set,
else from the package's own copy.

Threads: calls on different connections run at once (each thread opening
its own with server= and port=), and every thread sees only its own
failures; a connection serves one thread at a time.
"""

from . import _brova
from . import cache  # brova.cache: fragments of time-range reads on disk
from ._brova import (
    ERR_BAD_PARAMETER,
    ERR_BAD_SIZE,
    ERR_CONNECT,
    ERR_CONNECTION_DOWN,
    ERR_HOST_NOT_FOUND,
    ERR_INCOMPLETE,
    ERR_NO_DATA,
    ERR_NO_MEMORY,
    ERR_NULL_ARGUMENT,
    ERR_RECEIVE,
    ERR_REPLY_TOO_LARGE,
    ERR_SEND,
    ERR_SOCKET,
    ERR_TIME_INTERNAL,
    ERR_TIME_NULL_ARGUMENT,
    ERR_TIME_OVERFLOW,
    ERR_TIME_PARSE,
    ERR_TIME_RANGE,
    ERR_TIMEOUT,
)
from ._connection import DEFAULT_CHUNK, Connection, connect
from ._errors import Error, ServerError
from ._sites import Sites, sites
from ._table import DEFAULT_TEXT_CAPACITY, Event, ItemInfo, Table
from ._time import (
    UR8_EPOCH,
    UTC,
    datetime64_to_ur8,
    datetime_to_ur8,
    format_absolute,
    format_comparison,
    format_french,
    format_iso,
    format_plain,
    parse_absolute,
    parse_comparison,
    parse_time,
    to_ur8,
    ur8_to_datetime,
    ur8_to_datetime64,
)

__version__ = ".".join(map(str, _brova.version))

# Shown as brova.Error and brova.ServerError, the names to catch them by.
Error.__module__ = ServerError.__module__ = __name__

#: Item type codes (Connection.read and the items of bulk reads also take the names "i4", "r4", "r8", "char").
ITEM_I4 = _brova.ITEM_I4
ITEM_R4 = _brova.ITEM_R4
ITEM_R8 = _brova.ITEM_R8
ITEM_CHAR = _brova.ITEM_CHAR

__all__ = [
    "Connection", "connect", "Error", "ServerError", "Table", "Event", "ItemInfo", "Sites", "sites",
    "ur8_to_datetime", "datetime_to_ur8", "ur8_to_datetime64", "datetime64_to_ur8", "to_ur8",
    "format_absolute", "format_comparison", "format_plain", "format_french", "format_iso",
    "parse_absolute", "parse_comparison", "parse_time", "UR8_EPOCH", "UTC", "DEFAULT_CHUNK", "DEFAULT_TEXT_CAPACITY",
    "ITEM_I4", "ITEM_R4", "ITEM_R8", "ITEM_CHAR",
    # The codes of brova.Error for failures the client finds itself (TM_ERR_...).
    "ERR_NULL_ARGUMENT", "ERR_BAD_PARAMETER", "ERR_HOST_NOT_FOUND", "ERR_NO_MEMORY", "ERR_SOCKET", "ERR_CONNECT",
    "ERR_SEND", "ERR_RECEIVE", "ERR_INCOMPLETE", "ERR_REPLY_TOO_LARGE", "ERR_NO_DATA", "ERR_BAD_SIZE",
    "ERR_TIMEOUT", "ERR_CONNECTION_DOWN", "ERR_TIME_PARSE", "ERR_TIME_RANGE", "ERR_TIME_INTERNAL",
    "ERR_TIME_NULL_ARGUMENT", "ERR_TIME_OVERFLOW",
]
