package brova;

import static brova.Fixtures.UNTOUCHED;
import static brova.Fixtures.ints;
import static brova.Fixtures.lastError;
import static brova.Fixtures.named;
import static brova.Fixtures.text;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import brova.Fixtures.Call;
import brova.Fixtures.Named;
import java.io.File;
import java.io.IOException;
import java.net.ServerSocket;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.DoubleBuffer;
import java.nio.FloatBuffer;
import java.nio.IntBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.List;
import javax.xml.parsers.DocumentBuilderFactory;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;
import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

/**
 * The connection, stream, item, help and error-stack methods of TM against
 * tmserver and its sample data; the server comes from KORVEL_Server and
 * KORVEL_TM.
 */
public class StreamMethodsTest {
    // Five events i = 0..4 at UR8 15400 + i seconds, with items
    // I4 = [i, -i-1, 2^31-1, -2^31], R4 = [i+0.5, -1.5], R8 = [i+0.25, -0.5, 1e300],
    // TEXT = "event i", EMPTY_R8 (no values), EMPTY_TEXT ("").
    private static final String[] DOMAIN = {"test", "t1", "items", "all"};
    private static final String STREAM = "TEST_ITEMS_2024_061_0000.tmd";
    private static final double START = 15400.0;
    private static final double SECOND = 1.0 / 86400.0;

    private static final int TMS_UNKNOWN_DOMAIN = 11;
    private static final int TMS_UNKNOWN_ITEM = 40;

    private int sd = -1;

    private static int serverPort() {
        return Integer.parseInt(System.getenv("KORVEL_TM"));
    }

    private static int open(String[] domain) {
        IntBuffer handle = ints(1);
        int r = TM.TM_Select_Domain(handle, domain[0], domain[1], domain[2], domain[3]);
        assertEquals("TM_Select_Domain", 0, r);
        return handle.get(0);
    }

    @Before
    public void openStreamAtFirstEvent() {
        assertEquals(0, TM.TM_Select_Port(serverPort()));
        sd = open(DOMAIN);
        assertEquals(0, TM.TM_Select_Stream(sd, STREAM));
        assertEquals(0, TM.TM_Find_Event(sd));
    }

    @After
    public void close() {
        if (sd >= 0) {
            assertEquals(0, TM.TM_Close(sd));
        }
    }

    /** A client-side failure of the library, so tmerrno holds -1209. */
    private void recordLibraryFailure() {
        assertEquals(TM_ERR_BAD_SIZE, TM.TM_Get_Item_R8(sd, "R8", DoubleBuffer.allocate(1), 0, ints(1)));
        assertEquals("-1209", lastError("code"));
    }

    private static final int TM_ERR_BAD_SIZE = -1209;

    /** A port on 127.0.0.1 where nothing listens. */
    private static int closedPort() throws IOException {
        try (ServerSocket s = new ServerSocket(0)) {
            return s.getLocalPort();
        }
    }

    // ---- main paths -------------------------------------------------------

    @Test
    public void selectDomainWritesTheHandleAndRewinds() {
        IntBuffer handle = ints(2);
        handle.position(1);
        assertEquals(0, TM.TM_Select_Domain(handle, DOMAIN[0], DOMAIN[1], DOMAIN[2], DOMAIN[3]));
        int second = handle.get(0);
        assertTrue("handle " + second, second >= 0 && second != sd);
        assertEquals(0, handle.position());
        assertEquals(UNTOUCHED, handle.get(1));
        assertEquals(0, TM.TM_Close(second));
    }

    @Test
    public void selectServerAndPortTakeEffectAtTheNextDomain() throws IOException {
        assertEquals(0, TM.TM_Select_Server(System.getenv("KORVEL_Server")));
        assertEquals(0, TM.TM_Select_Port(closedPort()));
        IntBuffer handle = ints(1);
        assertEquals(-1201, TM.TM_Select_Domain(handle, DOMAIN[0], DOMAIN[1], DOMAIN[2], DOMAIN[3]));
        assertEquals(0, TM.TM_Select_Port(serverPort()));
        int again = open(DOMAIN);
        assertEquals(0, TM.TM_Close(again));
        assertEquals(-1100, TM.TM_Select_Port(0));
        assertEquals("Port number outside valid range.", lastError("message"));
    }

    @Test
    public void selectSiteMakesTheNamedSiteTheDefault() throws Exception {
        String home = System.getProperty("brova.test.home");
        assertEquals("HOME must be the test's own folder", home, System.getenv("HOME"));
        File file = new File(home, ".brovarc");
        Files.write(file.toPath(), ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tmconfig>\n"
            + "<site><name>alpha</name><server>127.0.0.1</server><default>TRUE</default></site>\n"
            + "<site><name>beta</name><server>127.0.0.1</server></site>\n"
            + "</tmconfig>\n").getBytes(StandardCharsets.UTF_8));
        assertEquals(0, TM.TM_Select_Site("beta"));
        assertEquals(-1, TM.TM_Select_Site("gamma"));

        NodeList sites = DocumentBuilderFactory.newInstance().newDocumentBuilder().parse(file)
            .getElementsByTagName("site");
        assertEquals(2, sites.getLength());
        for (int i = 0; i < 2; i++) {
            Element site = (Element) sites.item(i);
            String name = site.getElementsByTagName("name").item(0).getTextContent();
            int marks = site.getElementsByTagName("default").getLength();
            assertEquals(name, name.equals("beta") ? 1 : 0, marks);
        }
    }

    @Test
    public void itemsArriveInHostOrderWithTheirCount() {
        IntBuffer i4 = ints(8);
        IntBuffer length = ints(2);
        length.position(1);
        assertEquals(0, TM.TM_Get_Item_I4(sd, "I4", i4, 8, length));
        assertArrayEquals(new int[] {0, -1, Integer.MAX_VALUE, Integer.MIN_VALUE, UNTOUCHED, UNTOUCHED, UNTOUCHED,
            UNTOUCHED}, i4.array());
        assertEquals(0, i4.position());
        assertEquals(4, i4.limit());
        assertEquals(4, length.get(0));
        assertEquals("length keeps its position", 1, length.position());

        FloatBuffer r4 = FloatBuffer.allocate(8);
        assertEquals(0, TM.TM_Get_Item_R4(sd, "R4", r4, 8, length));
        assertEquals(2, length.get(0));
        assertEquals(2, r4.limit());
        assertEquals(0.5f, r4.get(0), 0.0f);
        assertEquals(-1.5f, r4.get(1), 0.0f);

        DoubleBuffer r8 = DoubleBuffer.allocate(8);
        r8.position(5);
        assertEquals(0, TM.TM_Get_Item_R8(sd, "R8", r8, 8, length));
        assertEquals(3, length.get(0));
        assertEquals(0, r8.position());
        assertEquals(3, r8.limit());
        assertEquals(0.25, r8.get(0), 0.0);
        assertEquals(-0.5, r8.get(1), 0.0);
        assertEquals(1e300, r8.get(2), 0.0);

        assertEquals(0, TM.TM_Get_Item_R8(sd, "EMPTY_R8", r8, 8, length));
        assertEquals(0, length.get(0));
        assertEquals(0, r8.limit());
    }

    @Test
    public void textItemsHoldTheTextAndItsByteCount() {
        String[][] cases = {{"TEXT", "event 0"}, {"EMPTY_TEXT", ""}};
        for (String[] c : cases) {
            CharBuffer text = CharBuffer.allocate(64);
            IntBuffer length = ints(1);
            assertEquals(c[0], 0, TM.TM_Get_Item_Char(sd, c[0], text, 64, length));
            assertEquals(c[0], c[1], text(text));
            assertEquals(c[0], c[1].length(), text.limit());
            assertEquals(c[0], 0, text.position());
            assertEquals(c[0], c[1].length(), length.get(0));
        }
    }

    @Test
    public void eventsPositionsAndTimeRanges() {
        DoubleBuffer position = ByteBuffer.allocateDirect(16).asDoubleBuffer();
        position.position(1);
        assertEquals(0, TM.TM_Get_Position(sd, position));
        assertEquals(START, position.get(0), 0.0);
        assertEquals(0, position.position());

        assertEquals(0, TM.TM_Find_Event(sd));
        assertEquals(0, TM.TM_Get_Position(sd, position));
        assertEquals(START + SECOND, position.get(0), 1e-9);
        assertEquals(1.25, firstR8(), 0.0);

        assertEquals(0, TM.TM_Set_Position(sd, START + 3 * SECOND));
        assertEquals(0, TM.TM_Find_Event(sd));
        assertEquals(3.25, firstR8(), 0.0);

        assertEquals(0, TM.TM_Select_Stream_TimeRange(sd, START + 1.5 * SECOND, START + 10 * SECOND));
        assertEquals(0, TM.TM_Find_Event(sd));
        assertEquals(2.25, firstR8(), 0.0);
    }

    private double firstR8() {
        DoubleBuffer r8 = DoubleBuffer.allocate(3);
        assertEquals(0, TM.TM_Get_Item_R8(sd, "R8", r8, 3, ints(1)));
        return r8.get(0);
    }

    @Test
    public void helpReturnsTheServerText() {
        CharBuffer text = CharBuffer.allocate(4096);
        IntBuffer length = ints(1);
        assertEquals(0, TM.TM_Help(sd, "items", text, 4096, length));
        String items = text(text);
        assertTrue(items, items.contains("R8"));
        assertTrue(items, items.contains("EMPTY_TEXT"));
        assertEquals(items.length(), length.get(0));
        assertEquals(items.length(), text.limit());
        assertEquals(0, text.position());
    }

    @Test
    public void errorStackAsksTheServerAfterAServerStatus() {
        IntBuffer length = ints(1);
        assertEquals(TMS_UNKNOWN_ITEM, TM.TM_Get_Item_R8(sd, "NO_SUCH_ITEM", DoubleBuffer.allocate(4), 4, length));
        CharBuffer text = CharBuffer.allocate(256);
        assertEquals(0, TM.TM_Error_Stack(sd, "name", text, 256, length));
        assertEquals("TMS_UNKNOWN_ITEM", text(text));
        assertEquals(16, length.get(0));
    }

    @Test
    public void errorStackWithoutTextGivesTheEmptyTextAndLengthMinusOne() {
        recordLibraryFailure();
        CharBuffer text = CharBuffer.allocate(64);
        text.put(0, 'x');
        IntBuffer length = ints(1);
        assertEquals(0, TM.TM_Error_Stack(sd, "Name", text, 64, length));
        assertEquals(-1, length.get(0));
        assertEquals(0, text.limit());
        assertEquals(0, text.position());
        assertEquals("x", String.valueOf(text.array()[0]));
    }

    @Test
    public void closeEndsTheConnection() {
        assertEquals(0, TM.TM_Close(sd));
        int closed = sd;
        sd = -1;
        int r = TM.TM_Find_Event(closed);
        assertTrue("a closed handle fails client-side, got " + r, r == -1202 || r == -1203);
    }

    // ---- write-back edge cases -------------------------------------------

    @Test
    public void capacityBelowTheCountFailsBeforeAnyValueIsStored() {
        IntBuffer data = ints(3);
        IntBuffer length = ints(1);
        assertEquals(TM.TM_JAVA_EXCEPTION, TM.TM_Get_Item_I4(sd, "I4", data, 10, length));
        assertArrayEquals(new int[] {UNTOUCHED, UNTOUCHED, UNTOUCHED}, data.array());
        assertEquals(3, data.limit());
        assertEquals(UNTOUCHED, length.get(0));
    }

    @Test
    public void directDataBufferFailsAfterItsLimitWasSet() {
        DoubleBuffer direct = ByteBuffer.allocateDirect(64).asDoubleBuffer();
        IntBuffer length = ints(1);
        assertEquals(TM.TM_JAVA_EXCEPTION, TM.TM_Get_Item_R8(sd, "R8", direct, 8, length));
        assertEquals(3, direct.limit());
        assertEquals(0.0, direct.get(0), 0.0);
        assertEquals(UNTOUCHED, length.get(0));

        IntBuffer directLength = ByteBuffer.allocateDirect(4).asIntBuffer();
        IntBuffer data = ints(8);
        assertEquals(TM.TM_JAVA_EXCEPTION, TM.TM_Get_Item_I4(sd, "I4", data, 8, directLength));
        assertEquals(UNTOUCHED, data.get(0));
    }

    @Test
    public void valuesLandAtTheStartOfTheBackingArrayOfASlice() {
        int[] ints = new int[8];
        double[] doubles = new double[8];
        float[] floats = new float[8];
        java.util.Arrays.fill(ints, UNTOUCHED);
        IntBuffer i4 = IntBuffer.wrap(ints, 3, 5).slice();
        DoubleBuffer r8 = DoubleBuffer.wrap(doubles, 2, 6).slice();
        FloatBuffer r4 = FloatBuffer.wrap(floats, 1, 7).slice();
        assertEquals(3, i4.arrayOffset());
        IntBuffer length = ints(1);

        assertEquals(0, TM.TM_Get_Item_I4(sd, "I4", i4, 5, length));
        assertArrayEquals(new int[] {0, -1, Integer.MAX_VALUE, Integer.MIN_VALUE, UNTOUCHED, UNTOUCHED, UNTOUCHED,
            UNTOUCHED}, ints);
        assertEquals(0, TM.TM_Get_Item_R8(sd, "R8", r8, 6, length));
        assertArrayEquals(new double[] {0.25, -0.5, 1e300, 0, 0, 0, 0, 0}, doubles, 0.0);
        assertEquals(0, TM.TM_Get_Item_R4(sd, "R4", r4, 7, length));
        assertArrayEquals(new float[] {0.5f, -1.5f, 0, 0, 0, 0, 0, 0}, floats, 0.0f);
    }

    interface SizedCall {
        int run(int size, IntBuffer length);
    }

    private List<Named<SizedCall>> sizedCalls(IntBuffer i4, FloatBuffer r4, DoubleBuffer r8, CharBuffer text) {
        return List.of(
            named("I4", (size, length) -> TM.TM_Get_Item_I4(sd, "I4", i4, size, length)),
            named("R4", (size, length) -> TM.TM_Get_Item_R4(sd, "R4", r4, size, length)),
            named("R8", (size, length) -> TM.TM_Get_Item_R8(sd, "R8", r8, size, length)),
            named("Char", (size, length) -> TM.TM_Get_Item_Char(sd, "TEXT", text, size, length)),
            named("Help", (size, length) -> TM.TM_Help(sd, "items", text, size, length)),
            named("Error_Stack", (size, length) -> TM.TM_Error_Stack(sd, "code", text, size, length)));
    }

    @Test
    public void sizeZeroReachesTheLibraryAndANegativeSizeCannotBeAllocated() {
        IntBuffer i4 = ints(4);
        FloatBuffer r4 = FloatBuffer.allocate(4);
        DoubleBuffer r8 = DoubleBuffer.allocate(4);
        CharBuffer text = CharBuffer.allocate(4);
        int[][] cases = {{0, TM_ERR_BAD_SIZE}, {-1, TM.TM_JAVA_NO_MEMORY}, {Integer.MIN_VALUE, TM.TM_JAVA_NO_MEMORY}};
        for (int[] c : cases) {
            for (Named<SizedCall> call : sizedCalls(i4, r4, r8, text)) {
                IntBuffer length = ints(1);
                String what = call.name + " size " + c[0];
                assertEquals(what, c[1], call.call.run(c[0], length));
                assertEquals(what, UNTOUCHED, length.get(0));
                assertEquals(what, UNTOUCHED, i4.get(0));
                assertEquals(what, 4, i4.limit());
                assertEquals(what, 4, r4.limit());
                assertEquals(what, 4, r8.limit());
                assertEquals(what, 4, text.limit());
            }
        }
    }

    interface TextCall {
        int run(CharBuffer text, IntBuffer length);
    }

    @Test
    public void textIntoABufferNotAtPositionZeroOverflows() {
        List<Named<TextCall>> calls = List.of(
            named("Help", (text, length) -> TM.TM_Help(sd, "items", text, 4096, length)),
            named("Char", (text, length) -> TM.TM_Get_Item_Char(sd, "TEXT", text, 4096, length)),
            named("Error_Stack", (text, length) -> TM.TM_Error_Stack(sd, "name", text, 4096, length)));
        for (Named<TextCall> c : calls) {
            CharBuffer text = CharBuffer.allocate(4096);
            text.position(3);
            IntBuffer length = ints(1);
            assertEquals(c.name, TM.TM_JAVA_EXCEPTION, c.call.run(text, length));
            assertNotEquals(c.name + ": limit set to the text's length", 4096, text.limit());
            assertEquals(c.name, 0, text.array()[3]);
            assertEquals(c.name, UNTOUCHED, length.get(0));
        }
    }

    // ---- TM_Select_Domain failures ----------------------------------------

    @Test
    public void failedSetUpWritesMinusOneAsTheHandle() throws IOException {
        assertEquals(0, TM.TM_Select_Port(closedPort()));
        IntBuffer handle = ints(2);
        handle.position(1);
        assertEquals(-1201, TM.TM_Select_Domain(handle, DOMAIN[0], DOMAIN[1], DOMAIN[2], DOMAIN[3]));
        assertEquals(-1, handle.get(0));
        assertEquals(0, handle.position());
        assertEquals("-1201", lastError("code"));
    }

    @Test
    public void failedDomainRequestHandsBackTheOpenConnection() {
        IntBuffer handle = ints(2);
        handle.position(1);
        assertEquals(TMS_UNKNOWN_DOMAIN, TM.TM_Select_Domain(handle, "no", "such", "domain", "here"));
        assertEquals(0, handle.position());
        int open = handle.get(0);
        assertTrue("handle " + open, open >= 0);
        assertEquals(0, TM.TM_Close(open));
    }

    @Test
    public void nullDomainNameIsRefusedWithoutConnecting() throws IOException {
        recordLibraryFailure();
        // Were a connection attempted, it would fail with -1201 here.
        assertEquals(0, TM.TM_Select_Port(closedPort()));
        String[][] cases = {
            {null, "t1", "items", "all"},
            {"test", null, "items", "all"},
            {"test", "t1", null, "all"},
            {"test", "t1", "items", null},
        };
        for (String[] c : cases) {
            IntBuffer handle = ints(1);
            assertEquals(TM.TM_JAVA_LOOKUP_FAILED, TM.TM_Select_Domain(handle, c[0], c[1], c[2], c[3]));
            assertEquals(UNTOUCHED, handle.get(0));
            assertEquals("-1209", lastError("code"));
        }
        assertEquals(TM.TM_JAVA_EXCEPTION, TM.TM_Select_Domain(null, "test", "t1", "items", "all"));
        assertEquals("-1209", lastError("code"));
    }

    // ---- null references and the library's error record ------------------

    @Test
    public void nullArgumentsGiveTheBindingsCodes() {
        IntBuffer i = ints(8);
        FloatBuffer f = FloatBuffer.allocate(8);
        DoubleBuffer d = DoubleBuffer.allocate(8);
        CharBuffer c = CharBuffer.allocate(64);
        List<Named<Call>> strings = List.of(
            named("Select_Site", () -> TM.TM_Select_Site(null)),
            named("Select_Server", () -> TM.TM_Select_Server(null)),
            named("Select_Stream", () -> TM.TM_Select_Stream(sd, null)),
            named("Get_Item_I4", () -> TM.TM_Get_Item_I4(sd, null, i, 8, i)),
            named("Get_Item_R4", () -> TM.TM_Get_Item_R4(sd, null, f, 8, i)),
            named("Get_Item_R8", () -> TM.TM_Get_Item_R8(sd, null, d, 8, i)),
            named("Get_Item_Char", () -> TM.TM_Get_Item_Char(sd, null, c, 64, i)),
            named("Help", () -> TM.TM_Help(sd, null, c, 64, i)));
        for (Named<Call> n : strings) {
            assertEquals(n.name, TM.TM_JAVA_LOOKUP_FAILED, n.call.run());
        }
        assertEquals("Error_Stack", TM.TM_JAVA_NO_MEMORY, TM.TM_Error_Stack(sd, null, c, 64, i));

        List<Named<Call>> buffers = List.of(
            named("Get_Position", () -> TM.TM_Get_Position(sd, null)),
            named("Get_Item_I4 data", () -> TM.TM_Get_Item_I4(sd, "I4", null, 8, i)),
            named("Get_Item_I4 length", () -> TM.TM_Get_Item_I4(sd, "I4", i, 8, null)),
            named("Get_Item_R4 data", () -> TM.TM_Get_Item_R4(sd, "R4", null, 8, i)),
            named("Get_Item_R4 length", () -> TM.TM_Get_Item_R4(sd, "R4", f, 8, null)),
            named("Get_Item_R8 data", () -> TM.TM_Get_Item_R8(sd, "R8", null, 8, i)),
            named("Get_Item_R8 length", () -> TM.TM_Get_Item_R8(sd, "R8", d, 8, null)),
            named("Get_Item_Char text", () -> TM.TM_Get_Item_Char(sd, "TEXT", null, 64, i)),
            named("Get_Item_Char length", () -> TM.TM_Get_Item_Char(sd, "TEXT", c, 64, null)),
            named("Help text", () -> TM.TM_Help(sd, "items", null, 64, i)),
            named("Help length", () -> TM.TM_Help(sd, "items", c, 64, null)),
            named("Error_Stack text", () -> TM.TM_Error_Stack(sd, "code", null, 64, i)),
            named("Error_Stack length", () -> TM.TM_Error_Stack(sd, "code", c, 64, null)));
        for (Named<Call> n : buffers) {
            assertEquals(n.name, TM.TM_JAVA_EXCEPTION, n.call.run());
        }
        // Nothing was sent: the connection is still in step and the buffers
        // are as they were.
        assertEquals(UNTOUCHED, i.get(0));
        assertEquals(8, d.limit());
        assertEquals(0.25, firstR8(), 0.0);
    }

    @Test
    public void bindingCodesLeaveTheLibraryErrorRecordAlone() {
        List<Named<Call>> failures = List.of(
            named("capacity below count", () -> TM.TM_Get_Item_I4(sd, "I4", IntBuffer.allocate(1), 8, ints(1))),
            named("direct buffer", () -> TM.TM_Get_Item_R8(sd, "R8",
                ByteBuffer.allocateDirect(64).asDoubleBuffer(), 8, ints(1))),
            named("negative size", () -> TM.TM_Get_Item_R4(sd, "R4", FloatBuffer.allocate(1), -5, ints(1))),
            named("null string", () -> TM.TM_Select_Stream(sd, null)),
            named("null buffer", () -> TM.TM_Get_Position(sd, null)),
            named("text overflow", () -> TM.TM_Get_Item_Char(sd, "TEXT", CharBuffer.allocate(4), 64, ints(1))));
        for (Named<Call> n : failures) {
            recordLibraryFailure();
            int r = n.call.run();
            assertTrue(n.name + " gave " + r, r == -1300 || r == -1301 || r == -1303);
            assertEquals(n.name, "-1209", lastError("code"));
            assertEquals(n.name, "Size of buffer must be a positive integer.", lastError("message"));
        }
    }
}
