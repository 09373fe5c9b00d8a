package brova;

import static brova.Fixtures.ints;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.IntBuffer;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** The binding against a server whose answers and connections a test sees. */
public class ScriptedServerTest {
    private ScriptedServer server;
    private int sd = -1;

    @Before
    public void connect() throws Exception {
        server = new ScriptedServer();
        assertEquals(0, TM.TM_Select_Server("127.0.0.1"));
        assertEquals(0, TM.TM_Select_Port(server.port()));
        IntBuffer handle = ints(1);
        assertEquals(0, TM.TM_Select_Domain(handle, "m", "s", "i", "e"));
        sd = handle.get(0);
    }

    @After
    public void disconnect() throws Exception {
        if (sd >= 0) {
            assertEquals(0, TM.TM_Close(sd));
        }
        server.close();
    }

    interface TextCall {
        int run(int sd, CharBuffer text, IntBuffer length);
    }

    private static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) {
            b[i] = (byte) values[i];
        }
        return b;
    }

    private static final Object[][] TEXTS = {
        {"ascii", bytes('a', 'b', 'c'), "abc"},
        {"two and three bytes", bytes(0xC3, 0xA9, 0xE2, 0x82, 0xAC), "\u00e9\u20ac"},
        {"four bytes", bytes('x', 0xF0, 0x9F, 0x98, 0x80, 'y'), "x\ud83d\ude00y"},
        {"surrogate pair as two sequences", bytes(0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80), "\ud83d\ude00"},
        {"zero as two bytes", bytes('a', 0xC0, 0x80, 'b'), "a\u0000b"},
        {"latin-1", bytes('c', 'a', 'f', 0xE9), "caf\ufffd"},
        {"stray continuation", bytes('A', 0x80, 'B', 0xBF), "A\ufffdB\ufffd"},
        {"cut sequence at the end", bytes('A', 0xE2, 0x82), "A\ufffd\ufffd"},
        {"cut sequence before ascii", bytes(0xF0, 0x9F, 'z'), "\ufffd\ufffdz"},
        {"overlong two bytes", bytes(0xC1, 0xBF, 0xC0, 0xAF), "\ufffd\ufffd\ufffd\ufffd"},
        {"overlong three bytes", bytes(0xE0, 0x80, 0xAF), "\ufffd\ufffd\ufffd"},
        {"overlong four bytes", bytes(0xF0, 0x80, 0x80, 0xAF), "\ufffd\ufffd\ufffd\ufffd"},
        {"beyond U+10FFFF", bytes(0xF4, 0x90, 0x80, 0x80, 0xF8, 0xFF), "\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"},
        {"text ends at a zero byte", bytes('o', 'k', 0, 0xFF), "ok"},
    };

    /**
     * Texts from the server reach Java whatever their bytes: valid UTF-8 as its
     * characters, characters beyond the 16-bit range as surrogate pairs, and each
     * byte that belongs to no valid sequence as U+FFFD. The buffer up to its
     * limit is that string and nothing more (the limit counts chars, so a
     * character beyond U+FFFF leaves no zero chars behind it); the length stays
     * the byte count of the server's text.
     */
    @Test
    public void everyTextCallHandsAnyServerBytesToJava() {
        Object[][] calls = {
            {"Help", (TextCall) (s, t, l) -> TM.TM_Help(s, "items", t, 64, l)},
            {"Get_Item_Char", (TextCall) (s, t, l) -> TM.TM_Get_Item_Char(s, "TEXT", t, 64, l)},
            {"Error_Stack", (TextCall) (s, t, l) -> {
                // A server status sends the error stack to the server.
                assertEquals(ScriptedServer.NO_MORE_EVENTS, TM.TM_Find_Event(s));
                return TM.TM_Error_Stack(s, "message", t, 64, l);
            }},
        };
        for (Object[] call : calls) {
            for (Object[] c : TEXTS) {
                String what = call[0] + ", " + c[0];
                byte[] sent = (byte[]) c[1];
                String expected = (String) c[2];
                server.answer(sent);
                CharBuffer text = CharBuffer.allocate(64);
                IntBuffer length = ints(1);
                assertEquals(what, 0, ((TextCall) call[1]).run(sd, text, length));
                assertEquals(what, expected.length(), text.limit());
                assertEquals(what, sent.length, length.get(0));
                assertEquals(what, 0, text.position());
                assertEquals(what, expected, text.toString());
                assertEquals(what, expected, new String(text.array(), 0, expected.length()));
                for (int i = expected.length(); i < text.capacity(); i++) {
                    assertEquals(what + ", nothing after the text", 0, text.array()[i]);
                }
            }
        }
    }

    private static final List<Reader.Item> TEXT_ITEM = List.of(new Reader.Item("TEXT", Reader.Type.CHAR, 64));
    private static final int[] WINDOWS = {1, Reader.DEFAULT_WINDOW};

    /** A bulk read hands Java the server's texts as TM_Get_Item_Char does. */
    @Test
    public void aBulkReadHandsAnyServerBytesToJava() {
        for (int window : WINDOWS) {
            for (Object[] c : TEXTS) {
                String what = c[0] + ", window " + window;
                byte[] sent = (byte[]) c[1];
                server.answer(sent);
                server.events(2, false);
                Reader.Table t = Reader.read(sd, TEXT_ITEM, Reader.ALL_EVENTS, window);
                assertEquals(what, 0, t.status());
                assertEquals(what, ScriptedServer.NO_MORE_EVENTS, t.endStatus());
                assertEquals(what, 2, t.events());
                assertArrayEquals(what, new String[] {(String) c[2], (String) c[2]}, t.column(0).texts());
                // The length counts the NUL.
                assertArrayEquals(what, new int[] {sent.length + 1, sent.length + 1}, t.column(0).lengths());
            }
        }
    }

    /**
     * A connection lost in the middle of a read ends it with the library's
     * code after the events that came before; the connection is then shut
     * down, and closing it still succeeds (in disconnect).
     */
    @Test
    public void aConnectionLostMidReadKeepsTheEventsBeforeIt() throws Exception {
        server.answer(bytes('o', 'k'));
        for (int window : WINDOWS) {
            if (window != WINDOWS[0]) {
                assertEquals(0, TM.TM_Close(sd));
                IntBuffer handle = ints(1);
                assertEquals(0, TM.TM_Select_Domain(handle, "m", "s", "i", "e"));
                sd = handle.get(0);
            }
            String what = "window " + window;
            server.events(3, true);
            Reader.Table t = Reader.read(sd, TEXT_ITEM, Reader.ALL_EVENTS, window);
            assertEquals(what, TM_ERR_RECEIVE, t.status());
            assertEquals(what, 3, t.events());
            assertEquals(what, 0, t.endStatus());
            assertArrayEquals(what, new String[] {"ok", "ok", "ok"}, t.column(0).texts());
            assertArrayEquals(what, new double[] {EVENT_TIME, EVENT_TIME, EVENT_TIME}, t.times(), 0.0);
            assertEquals(what, "server hung up", server.nextEnd());
            assertEquals(what, TM_ERR_CONNECTION_DOWN, TM.TM_Find_Event(sd));
        }
    }

    private static final int TM_ERR_RECEIVE = -1203;
    private static final int TM_ERR_CONNECTION_DOWN = -1211;
    private static final double EVENT_TIME = ScriptedServer.EVENT_TIME;

    @Test
    public void aHandleThatCannotBeHandedOverEndsItsConnection() throws Exception {
        Object[][] cases = {
            {"direct", ByteBuffer.allocateDirect(4).asIntBuffer()},
            {"read-only", IntBuffer.allocate(1).asReadOnlyBuffer()},
        };
        for (Object[] c : cases) {
            assertEquals(c[0].toString(), TM.TM_JAVA_EXCEPTION,
                TM.TM_Select_Domain((IntBuffer) c[1], "m", "s", "i", "e"));
            assertEquals(c[0].toString(), "hung up", server.nextEnd());
        }
        // The connection of the fixture is still open and ends by its close request.
        assertEquals(0, TM.TM_Close(sd));
        sd = -1;
        assertEquals("closed", server.nextEnd());
    }
}
