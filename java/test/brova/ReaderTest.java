package brova;

import static brova.Fixtures.UNTOUCHED;
import static brova.Fixtures.ints;
import static brova.Fixtures.lastError;
import static brova.Fixtures.named;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertThrows;
import static org.junit.Assert.assertTrue;

import brova.Fixtures.Call;
import brova.Fixtures.Named;
import brova.Reader.Column;
import brova.Reader.Item;
import brova.Reader.Table;
import brova.Reader.Type;
import java.nio.CharBuffer;
import java.nio.DoubleBuffer;
import java.nio.FloatBuffer;
import java.nio.IntBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import org.junit.After;
import org.junit.Test;

/**
 * Reader.read against tmserver and its sample data: the same results as the
 * loop of the per-call TM methods, the arrays it fills, and the arguments it
 * refuses without disturbing the connection. The server comes from
 * KORVEL_Server and KORVEL_TM.
 */
public class ReaderTest {
    // Five events i = 0..4 at UR8 15400 + i seconds, with items
    // I4 = [i, -i-1, 2^31-1, -2^31], R4 = [i+0.5, -1.5], R8 = [i+0.25, -0.5, 1e300],
    // TEXT = "event i", EMPTY_R8 (no values), EMPTY_TEXT ("").
    private static final String[] TEST = {"test", "t1", "items", "all"};
    private static final String TEST_STREAM = "TEST_ITEMS_2024_061_0000.tmd";
    // A magnetometer event a second from 15400 (2024-03-01 00:00:00) on.
    private static final String[] MAG = {"demo", "sc1", "mag", "survey"};
    private static final String MAG_STREAM = "MAG_SURVEY_2024_061_0000.tmd";
    private static final double START = 15400.0;
    private static final double SECOND = 1.0 / 86400.0;

    private static final int TMS_UNKNOWN_ITEM = 40;
    private static final int TM_ERR_BAD_PARAMETER = -1100;
    private static final int TM_ERR_REPLY_TOO_LARGE = -1207;
    private static final int TM_ERR_BAD_SIZE = -1209;

    private static final List<Item> TEST_ITEMS = List.of(
        new Item("I4", Type.I4, 4),
        new Item("R4", Type.R4, 2),
        new Item("R8", Type.R8, 3),
        new Item("TEXT", Type.CHAR, 64),
        new Item("EMPTY_R8", Type.R8),
        new Item("EMPTY_TEXT", Type.CHAR, 8),
        new Item("NO_SUCH_ITEM", Type.R8),
        new Item("R8", Type.R4, 2),      // three values, room for two
        new Item("TEXT", Type.CHAR, 4),  // seven bytes and the NUL, room for four
        new Item("I4", Type.R8, 4),      // read as another numeric type
        new Item("TEXT", Type.I4));      // a text read as numbers
    private static final List<Item> MAG_ITEMS = List.of(
        new Item("Bx", Type.R8), new Item("By", Type.R8), new Item("Bz", Type.R8),
        new Item("FRAME", Type.I4), new Item("MODE", Type.CHAR, 32));

    private final List<Integer> open = new ArrayList<>();

    private int open(String[] domain) {
        assertEquals(0, TM.TM_Select_Port(Integer.parseInt(System.getenv("KORVEL_TM"))));
        IntBuffer handle = ints(1);
        assertEquals("TM_Select_Domain", 0, TM.TM_Select_Domain(handle, domain[0], domain[1], domain[2], domain[3]));
        open.add(handle.get(0));
        return handle.get(0);
    }

    private int openTestStream() {
        int sd = open(TEST);
        assertEquals(0, TM.TM_Select_Stream(sd, TEST_STREAM));
        return sd;
    }

    @After
    public void closeAll() {
        for (int sd : open) {
            assertEquals(0, TM.TM_Close(sd));
        }
    }

    /** Selects a stream, or a range of one, on a connection. */
    interface Selection {
        int select(int sd);
    }

    /**
     * What the loop of TM_Find_Event, TM_Get_Position and one item method per
     * item reads, laid out as a Reader.Table: rows of capacity values, the rest
     * 0; a failed cell has length 0 and its status, a failed text is null.
     */
    static Table perCall(int sd, List<Item> items, long maxEvents) {
        List<Double> times = new ArrayList<>();
        List<List<Object>> cells = new ArrayList<>();
        List<List<Integer>> lengths = new ArrayList<>();
        List<List<Integer>> statuses = new ArrayList<>();
        for (int i = 0; i < items.size(); i++) {
            cells.add(new ArrayList<>());
            lengths.add(new ArrayList<>());
            statuses.add(new ArrayList<>());
        }
        DoubleBuffer position = DoubleBuffer.allocate(1);
        IntBuffer length = ints(1);
        int endStatus = 0;
        for (long e = 0; maxEvents < 0 || e < maxEvents; e++) {
            int r = TM.TM_Find_Event(sd);
            if (r != 0) {
                assertTrue("the server ends the stream with a status word, got " + r, r > 0);
                endStatus = r;
                break;
            }
            assertEquals(0, TM.TM_Get_Position(sd, position));
            times.add(position.get(0));
            for (int i = 0; i < items.size(); i++) {
                Item item = items.get(i);
                int cap = item.capacity();
                Object cell;
                switch (item.type()) {
                    case I4: {
                        IntBuffer b = IntBuffer.allocate(cap);
                        r = TM.TM_Get_Item_I4(sd, item.name(), b, cap, length);
                        cell = b.array();
                        break;
                    }
                    case R4: {
                        FloatBuffer b = FloatBuffer.allocate(cap);
                        r = TM.TM_Get_Item_R4(sd, item.name(), b, cap, length);
                        cell = b.array();
                        break;
                    }
                    case R8: {
                        DoubleBuffer b = DoubleBuffer.allocate(cap);
                        r = TM.TM_Get_Item_R8(sd, item.name(), b, cap, length);
                        cell = b.array();
                        break;
                    }
                    default: {
                        CharBuffer b = CharBuffer.allocate(cap);
                        r = TM.TM_Get_Item_Char(sd, item.name(), b, cap, length);
                        cell = r == 0 ? Fixtures.text(b) : null;
                        break;
                    }
                }
                cells.get(i).add(r == 0 ? cell : null);
                // A table's text length counts the NUL: TM_Get_Item_Char's byte count + 1.
                int nul = item.type() == Type.CHAR ? 1 : 0;
                lengths.get(i).add(r == 0 ? length.get(0) + nul : 0);
                statuses.get(i).add(r);
            }
        }
        int n = times.size();
        List<Column> columns = new ArrayList<>();
        for (int i = 0; i < items.size(); i++) {
            Item item = items.get(i);
            Object values;
            if (item.type() == Type.CHAR) {
                values = cells.get(i).toArray(new String[0]);
            } else {
                values = java.lang.reflect.Array.newInstance(
                    item.type() == Type.I4 ? int.class : item.type() == Type.R4 ? float.class : double.class,
                    n * item.capacity());
                for (int e = 0; e < n; e++) {
                    Object cell = cells.get(i).get(e);
                    if (cell != null) {
                        System.arraycopy(cell, 0, values, e * item.capacity(), lengths.get(i).get(e));
                    }
                }
            }
            columns.add(new Column(item, values, unbox(lengths.get(i)), unbox(statuses.get(i))));
        }
        double[] t = new double[n];
        for (int e = 0; e < n; e++) {
            t[e] = times.get(e);
        }
        return new Table(n, t, columns, endStatus, 0);
    }

    private static int[] unbox(List<Integer> list) {
        return list.stream().mapToInt(Integer::intValue).toArray();
    }

    static void assertSameTable(String what, Table expected, Table actual) {
        assertEquals(what + ": events", expected.events(), actual.events());
        assertEquals(what + ": end status", expected.endStatus(), actual.endStatus());
        assertEquals(what + ": status", expected.status(), actual.status());
        assertArrayEquals(what + ": times", expected.times(), actual.times(), 0.0);
        assertEquals(what + ": columns", expected.columns().size(), actual.columns().size());
        for (int i = 0; i < expected.columns().size(); i++) {
            Column e = expected.column(i);
            Column a = actual.column(i);
            String where = what + ", item " + i + " " + e.item();
            assertArrayEquals(where + ": statuses", e.statuses(), a.statuses());
            assertArrayEquals(where + ": lengths", e.lengths(), a.lengths());
            switch (e.type()) {
                case I4: assertArrayEquals(where, e.i4(), a.i4()); break;
                case R4: assertArrayEquals(where, e.r4(), a.r4(), 0.0f); break;
                case R8: assertArrayEquals(where, e.r8(), a.r8(), 0.0); break;
                default: assertArrayEquals(where, e.texts(), a.texts()); break;
            }
        }
    }

    private static final class ReadCase {
        final String name;
        final String[] domain;
        final Selection selection;
        final List<Item> items;
        final long maxEvents;
        final int[] windows;

        ReadCase(String name, String[] domain, Selection selection, List<Item> items, long maxEvents, int... windows) {
            this.name = name;
            this.domain = domain;
            this.selection = selection;
            this.items = items;
            this.maxEvents = maxEvents;
            this.windows = windows;
        }
    }

    private static Selection range(double fromSeconds, double toSeconds) {
        return sd -> TM.TM_Select_Stream_TimeRange(sd, START + fromSeconds * SECOND, START + toSeconds * SECOND);
    }

    @Test
    public void readsWhatThePerCallLoopReads() {
        Selection testStream = sd -> TM.TM_Select_Stream(sd, TEST_STREAM);
        List<ReadCase> cases = List.of(
            new ReadCase("every item kind to the end", TEST, testStream, TEST_ITEMS, Reader.ALL_EVENTS,
                1, 3, Reader.DEFAULT_WINDOW),
            new ReadCase("a maximum beyond the end", TEST, testStream, TEST_ITEMS, 50, 1, Reader.DEFAULT_WINDOW),
            new ReadCase("a maximum within the stream", TEST, testStream, TEST_ITEMS, 3, 1, Reader.DEFAULT_WINDOW),
            new ReadCase("only times", TEST, testStream, List.of(), Reader.ALL_EVENTS, 1, Reader.DEFAULT_WINDOW),
            new ReadCase("a time range ending mid-file", MAG, range(100, 400), MAG_ITEMS, Reader.ALL_EVENTS,
                1, 7, Reader.DEFAULT_WINDOW),
            new ReadCase("a maximum inside a time range", MAG, range(100, 400), MAG_ITEMS, 120,
                1, Reader.DEFAULT_WINDOW),
            // More events than the first chunk: the arrays grow between chunks.
            new ReadCase("a range of two chunks", MAG, range(600, 600 + 5000), MAG_ITEMS, Reader.ALL_EVENTS,
                Reader.DEFAULT_WINDOW));
        for (ReadCase c : cases) {
            int sd = open(c.domain);
            assertEquals(c.name, 0, c.selection.select(sd));
            Table expected = perCall(sd, c.items, c.maxEvents);
            assertTrue(c.name + ": the loop read events", expected.events() > 0);
            for (int window : c.windows) {
                assertEquals(c.name, 0, c.selection.select(sd));
                assertSameTable(c.name + ", window " + window, expected, Reader.read(sd, c.items, c.maxEvents, window));
            }
        }
    }

    @Test
    public void cellsHoldTheValuesTheirFailuresAndTheStreamGoesOnAfterTheRead() {
        int sd = openTestStream();
        Table t = Reader.read(sd, TEST_ITEMS, 2);
        assertEquals(2, t.events());
        assertEquals("stopped by the maximum", 0, t.endStatus());
        assertEquals(0, t.status());
        assertArrayEquals(new double[] {START, START + SECOND}, t.times(), 1e-9);

        assertArrayEquals(new int[] {1, -2, Integer.MAX_VALUE, Integer.MIN_VALUE}, t.column("I4").i4Cells()[1]);
        assertArrayEquals(new float[] {0.5f, -1.5f, 1.5f, -1.5f}, t.column(1).r4(), 0.0f);
        assertArrayEquals(new double[] {1.25, -0.5, 1e300}, t.column(2).r8Cells()[1], 0.0);
        assertArrayEquals(new String[] {"event 0", "event 1"}, t.column(3).texts());
        assertArrayEquals("bytes with the NUL", new int[] {8, 8}, t.column(3).lengths());
        assertArrayEquals(new int[] {0, 0}, t.column(4).lengths());
        assertArrayEquals(new String[] {"", ""}, t.column(5).texts());
        assertArrayEquals("an empty text is its NUL", new int[] {1, 1}, t.column(5).lengths());
        // Failed cells: the status, length 0, no values.
        int[][] failures = {{6, TMS_UNKNOWN_ITEM}, {7, TM_ERR_REPLY_TOO_LARGE}, {8, TM_ERR_REPLY_TOO_LARGE}};
        for (int[] f : failures) {
            Column c = t.column(f[0]);
            assertArrayEquals(c.item().toString(), new int[] {f[1], f[1]}, c.statuses());
            assertArrayEquals(c.item().toString(), new int[] {0, 0}, c.lengths());
        }
        assertArrayEquals(new float[4], t.column(7).r4(), 0.0f);
        assertArrayEquals(new String[2], t.column(8).texts());
        assertArrayEquals(new double[] {1, -2, Integer.MAX_VALUE, Integer.MIN_VALUE}, t.column(9).r8Cells()[1], 0.0);
        assertTrue("a text as numbers is refused", t.column(10).statuses()[0] > 0);

        // The stream stands right after the events read.
        assertNextR8(sd, 2.25);
    }

    /** The next event, by the per-call methods, has this first R8 value. */
    private static void assertNextR8(int sd, double expected) {
        assertEquals(0, TM.TM_Find_Event(sd));
        DoubleBuffer r8 = DoubleBuffer.allocate(3);
        assertEquals(0, TM.TM_Get_Item_R8(sd, "R8", r8, 3, ints(1)));
        assertEquals(expected, r8.get(0), 0.0);
    }

    @Test
    public void columnsGiveTheirValuesOnlyAsTheirType() {
        int sd = openTestStream();
        Table t = Reader.read(sd, TEST_ITEMS.subList(0, 4), Reader.ALL_EVENTS);
        assertEquals(5, t.events());
        assertEquals(Reader.NO_MORE_EVENTS, t.endStatus());
        List<Named<Call>> wrong = List.of(
            named("I4 as R8", () -> t.column("I4").r8().length),
            named("R4 as I4", () -> t.column("R4").i4().length),
            named("R8 as texts", () -> t.column("R8").texts().length),
            named("TEXT as R4", () -> t.column("TEXT").r4Cells().length));
        for (Named<Call> w : wrong) {
            IllegalStateException e = assertThrows(w.name, IllegalStateException.class, w.call::run);
            assertTrue(e.getMessage(), e.getMessage().contains("values, not"));
        }
        assertThrows(IllegalArgumentException.class, () -> t.column("NO_SUCH_ITEM"));
        assertThrows(UnsupportedOperationException.class, () -> t.columns().clear());
    }

    @Test
    public void aReadLongerThanAChunkIsOneRunOfEvents() {
        int sd = open(MAG);
        assertEquals(0, range(0, 9999).select(sd));
        Table t = Reader.read(sd, MAG_ITEMS, 9000);
        assertEquals(9000, t.events());
        assertEquals(0, t.status());
        int[] frame = t.column("FRAME").i4();
        double[] times = t.times();
        assertEquals(9000, frame.length);
        for (int e = 0; e < t.events(); e++) {
            assertEquals("FRAME counts seconds, event " + e, frame[0] + e, frame[e]);
            assertEquals("time of event " + e, START + e * SECOND, times[e], 1e-9);
        }
        assertEquals("CALIBRATION", t.column("MODE").texts()[0]);
    }

    // ---- arguments --------------------------------------------------------

    /** The connection is where it was: the first event, then the second. */
    private static void assertStillInStep(int sd) {
        Table first = Reader.read(sd, List.of(new Item("R8", Type.R8, 3)), 1);
        assertEquals(1, first.events());
        assertEquals(0.25, first.column(0).r8()[0], 0.0);
        assertNextR8(sd, 1.25);
    }

    @Test
    public void impossibleArgumentsThrowBeforeAnythingIsSent() {
        int sd = openTestStream();
        List<Item> many = Collections.nCopies(Reader.MAX_ITEMS + 1, new Item("R8", Type.R8));
        List<Item> withNull = Arrays.asList(new Item("R8", Type.R8), null);
        List<Named<Runnable>> cases = List.of(
            named("null list", () -> Reader.read(sd, null, 1)),
            named("null item", () -> Reader.read(sd, withNull, 1)),
            named("too many items", () -> Reader.read(sd, many, 1)),
            named("maximum below ALL_EVENTS", () -> Reader.read(sd, TEST_ITEMS, -2)),
            named("negative window", () -> Reader.read(sd, TEST_ITEMS, 1, -1)),
            named("window beyond the largest", () -> Reader.read(sd, TEST_ITEMS, 1, Reader.MAX_WINDOW + 1)),
            named("null name", () -> new Item(null, Type.R8)),
            named("null type", () -> new Item("R8", null, 1)),
            named("capacity 0", () -> new Item("R8", Type.R8, 0)),
            named("negative capacity", () -> new Item("TEXT", Type.CHAR, -5)));
        for (Named<Runnable> c : cases) {
            IllegalArgumentException e = assertThrows(c.name, IllegalArgumentException.class, c.call::run);
            assertTrue(c.name + ": " + e.getMessage(), !e.getMessage().isEmpty());
        }
        assertStillInStep(sd);
    }

    @Test
    public void whatTheLibraryRefusesIsTheStatusWithNoEvents() {
        int sd = openTestStream();
        String longName = "X".repeat(300);
        Table t = Reader.read(sd, List.of(new Item("R8", Type.R8), new Item(longName, Type.R8)), 5);
        assertEquals(TM_ERR_BAD_PARAMETER, t.status());
        assertEquals(0, t.events());
        assertEquals(0, t.times().length);
        assertEquals(0, t.column(0).r8().length);
        assertEquals("Variable length exceeds maximum number of characters.", lastError("message"));
        assertStillInStep(sd);

        Table closed = Reader.read(-1, List.of(new Item("R8", Type.R8)), 5);
        assertTrue("an unknown handle fails client-side, got " + closed.status(), closed.status() < 0);
        assertEquals(0, closed.events());
    }

    /** The arguments of a native call; each case breaks one of them. */
    private static final class Chunk {
        String[] names = {"R8", "TEXT"};
        int[] types = {Type.R8.code, Type.CHAR.code};
        int[] capacities = {3, 16};
        int window = 0;
        long maxEvents = 2;
        Reader.Columns columns = new Reader.Columns(List.of(new Item("R8", Type.R8, 3), new Item("TEXT", Type.CHAR, 16)));
        int[] progress = {UNTOUCHED, UNTOUCHED};

        int run(int sd) {
            return Reader.readAll(sd, names, types, capacities, maxEvents, window, columns, progress);
        }
    }

    interface Breakage {
        void apply(Chunk c);
    }

    private static final int EXCEPTION = TM.TM_JAVA_EXCEPTION;
    private static final int LOOKUP = TM.TM_JAVA_LOOKUP_FAILED;
    private static final int MEMORY = TM.TM_JAVA_NO_MEMORY;

    private static Named<Object[]> broken(String name, int code, Breakage b) {
        return named(name, new Object[] {code, b});
    }

    /**
     * The native method refuses arguments that do not fit, with the binding's
     * codes, before anything is sent; the library's own checks give its codes.
     * Either way nothing was written and the connection is in step.
     */
    @Test
    public void theNativeReadRefusesArgumentsThatDoNotFit() {
        int sd = openTestStream();
        List<Named<Object[]>> cases = List.of(
            broken("null names", EXCEPTION, c -> c.names = null),
            broken("null types", EXCEPTION, c -> c.types = null),
            broken("null capacities", EXCEPTION, c -> c.capacities = null),
            broken("null columns", EXCEPTION, c -> c.columns = null),
            broken("null progress", EXCEPTION, c -> c.progress = null),
            broken("fewer types than names", EXCEPTION, c -> c.types = new int[] {Type.R8.code}),
            broken("more capacities than names", EXCEPTION, c -> c.capacities = new int[] {3, 16, 1}),
            broken("progress too short", EXCEPTION, c -> c.progress = new int[1]),
            broken("null name", LOOKUP, c -> c.names[1] = null),
            broken("null value array", EXCEPTION, c -> c.columns.values[0] = null),
            broken("floats for an R8 item", EXCEPTION, c -> c.types[0] = Type.R4.code),
            broken("ints for an R8 item", EXCEPTION, c -> c.types[0] = Type.I4.code),
            broken("strings for an R8 item", EXCEPTION, c -> c.types[0] = Type.CHAR.code),
            broken("doubles for a text item", EXCEPTION, c -> c.types[1] = Type.R8.code),
            broken("values too short", EXCEPTION, c -> c.capacities[0] = 4),
            broken("fewer columns than names", EXCEPTION, c -> {
                c.names = new String[] {"R8", "TEXT", "R8"};
                c.types = new int[] {Type.R8.code, Type.CHAR.code, Type.R8.code};
                c.capacities = new int[] {3, 16, 3};
            }),
            broken("unknown type", TM_ERR_BAD_PARAMETER, c -> c.types[0] = 7),
            broken("capacity 0", TM_ERR_BAD_SIZE, c -> c.capacities[1] = 0),
            broken("negative capacity", TM_ERR_BAD_SIZE, c -> c.capacities[0] = -3),
            broken("window beyond the largest", TM_ERR_BAD_PARAMETER, c -> c.window = Reader.MAX_WINDOW + 1));
        for (Named<Object[]> n : cases) {
            Chunk c = new Chunk();
            ((Breakage) n.call[1]).apply(c);
            int code = (Integer) n.call[0];
            assertEquals(n.name, code, c.run(sd));
            if (c.progress != null && c.progress.length == 2) {
                // A refusal of the library is a read of no events.
                int left = code == EXCEPTION || code == LOOKUP || code == MEMORY ? UNTOUCHED : 0;
                assertArrayEquals(n.name + ": progress", new int[] {left, left}, c.progress);
            }
            if (c.columns != null) {
                assertArrayEquals(n.name + ": times untouched", new double[c.columns.times.length], c.columns.times,
                    0.0);
            }
        }
        assertStillInStep(sd);

        // The unbroken call reads the next two events into rows 0 and 1.
        Chunk c = new Chunk();
        assertEquals(0, c.run(sd));
        assertArrayEquals(new int[] {2, 0}, c.progress);
        assertArrayEquals(new double[] {START + 2 * SECOND, START + 3 * SECOND}, c.columns.times, 1e-9);
        assertArrayEquals(new double[] {2.25, -0.5, 1e300, 3.25, -0.5, 1e300}, (double[]) c.columns.values[0], 0.0);
        assertArrayEquals(new String[] {"event 2", "event 3"}, (String[]) c.columns.values[1]);
        assertArrayEquals("text lengths count the NUL", new int[] {8, 8}, c.columns.lengths[1]);
        assertArrayEquals(new int[] {0, 0}, c.columns.statuses[0]);
    }

    @Test
    public void bindingCodesLeaveTheLibraryErrorRecordAlone() {
        int sd = openTestStream();
        assertEquals(TM_ERR_BAD_SIZE, TM.TM_Get_Item_R8(sd, "R8", DoubleBuffer.allocate(1), 0, ints(1)));
        List<Breakage> breakages = List.of(c -> c.names = null, c -> c.names[0] = null, c -> c.columns.values[1] = null);
        for (Breakage b : breakages) {
            Chunk c = new Chunk();
            b.apply(c);
            int r = c.run(sd);
            assertTrue("a binding code, got " + r, r == MEMORY || r == EXCEPTION || r == LOOKUP);
            assertEquals("-1209", lastError("code"));
        }
    }
}
