package brova;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import brova.Reader.Item;
import brova.Reader.Table;
import brova.Reader.Type;
import java.nio.DoubleBuffer;
import java.nio.IntBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import org.junit.Test;

/**
 * Eight Java threads, each opening its own connection with explicit settings
 * (half to one tmserver, half to another, both set-ups), read events with
 * {@link Reader} and fail calls at the same time; each reads its own failures
 * with {@link LastError#ofThisThread} and never another thread's. The two
 * servers' ports come in BROVA_OTHER_PORT and BROVA_TEST_PORT.
 */
public class ThreadsTest {
    private static final int THREADS = 8;
    private static final int ROUNDS = 20;
    private static final int EVENTS = 40;
    private static final String[] MAG = {"demo", "sc1", "mag", "survey"};
    private static final String MAG_STREAM = "MAG_SURVEY_2024_061_0000.tmd";
    private static final List<Item> ITEMS = List.of(
        new Item("Bx", Type.R8), new Item("FRAME", Type.I4), new Item("MODE", Type.CHAR, 32));
    private static final int TMS_UNKNOWN_STREAM = 20;
    private static final int TM_ERR_BAD_PARAMETER = -1100;
    private static final int TM_ERR_TIME_PARSE = -1400;

    private static ServerSettings settingsOf(int thread) {
        String port = System.getenv(thread % 2 == 0 ? "BROVA_OTHER_PORT" : "BROVA_TEST_PORT");
        return new ServerSettings("127.0.0.1", Integer.parseInt(port)).withThreaded(thread % 4 < 2)
            .withTimeoutMillis(30000);
    }

    private static Table readMag(int sd) {
        assertEquals(0, TM.TM_Select_Stream(sd, MAG_STREAM));
        return Reader.read(sd, ITEMS, EVENTS);
    }

    /** One thread's rounds; every surprise goes into `failures`. */
    private static void work(int thread, Table expected, Queue<String> failures) {
        IntBuffer handle = IntBuffer.allocate(1);
        int rc = settingsOf(thread).open(handle, MAG[0], MAG[1], MAG[2], MAG[3]);
        if (rc != 0) {
            failures.add("thread " + thread + ": open gave " + rc + ", " + LastError.ofThisThread());
            return;
        }
        int sd = handle.get(0);
        for (int round = 0; round < ROUNDS; round++) {
            String own = "thread " + thread + " round " + round;
            String bad = "bad-" + thread + "-" + round;
            check(failures, own + " parse", TM.TM_UR8_from_String_Absolute(DoubleBuffer.allocate(1), bad)
                == TM_ERR_TIME_PARSE);
            LastError e = LastError.ofThisThread();
            check(failures, own + " parse record " + e, e.code() == TM_ERR_TIME_PARSE && !e.server()
                && e.message().equals("string_format_to_UR8: Time string \"" + bad + "\" could not be parsed"));

            check(failures, own + " unknown stream",
                TM.TM_Select_Stream(sd, "NO_SUCH_" + thread + "_" + round + ".tmd") == TMS_UNKNOWN_STREAM);
            Table table = readMag(sd);
            check(failures, own + " read", table.status() == 0 && table.events() == EVENTS
                && Arrays.equals(table.times(), expected.times())
                && Arrays.equals(table.column("Bx").r8(), expected.column("Bx").r8()));
            // A read that succeeds leaves the record as it was.
            e = LastError.ofThisThread();
            check(failures, own + " status record " + e, e.code() == TMS_UNKNOWN_STREAM && e.server()
                && e.message().isEmpty());
        }
        check(failures, "thread " + thread + " close", TM.TM_Close(sd) == 0);
    }

    private static void check(Queue<String> failures, String what, boolean ok) {
        if (!ok) {
            failures.add(what);
        }
    }

    @Test
    public void threadsWithTheirOwnConnectionsReadAndSeeOnlyTheirOwnFailures() throws InterruptedException {
        IntBuffer handle = IntBuffer.allocate(1);
        assertEquals(0, settingsOf(0).open(handle, MAG[0], MAG[1], MAG[2], MAG[3]));
        Table expected = readMag(handle.get(0));
        assertEquals(0, TM.TM_Close(handle.get(0)));
        assertEquals(EVENTS, expected.events());

        Queue<String> failures = new ConcurrentLinkedQueue<>();
        List<Thread> threads = new ArrayList<>();
        for (int i = 0; i < THREADS; i++) {
            final int thread = i;
            threads.add(new Thread(() -> work(thread, expected, failures)));
        }
        for (Thread t : threads) {
            t.start();
        }
        for (Thread t : threads) {
            t.join();
        }
        assertTrue("first of " + failures.size() + ": " + failures.peek(), failures.isEmpty());
    }

    @Test
    public void openRefusesBadSettingsAndRecordsWhy() {
        IntBuffer handle = IntBuffer.allocate(1);
        handle.put(0, -77);
        assertEquals(TM_ERR_BAD_PARAMETER,
            new ServerSettings("127.0.0.1", 70000).open(handle, MAG[0], MAG[1], MAG[2], MAG[3]));
        LastError e = LastError.ofThisThread();
        assertEquals(TM_ERR_BAD_PARAMETER, e.code());
        assertEquals("Port 70000 outside 0 to 65535", e.message());
        // No connection stands: the handle written is -1, never a descriptor.
        assertEquals(-1, handle.get(0));
        handle.put(0, -77);
        assertEquals(TM.TM_JAVA_LOOKUP_FAILED,
            new ServerSettings(null, 1).open(handle, MAG[0], MAG[1], MAG[2], MAG[3]));
        assertEquals(-77, handle.get(0));
    }
}
