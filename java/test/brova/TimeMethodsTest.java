package brova;

import static brova.Fixtures.UNTOUCHED;
import static brova.Fixtures.ints;
import static brova.Fixtures.lastError;
import static brova.Fixtures.named;
import static brova.Fixtures.text;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import brova.Fixtures.Call;
import brova.Fixtures.Named;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.DoubleBuffer;
import java.nio.IntBuffer;
import java.util.List;
import org.junit.Test;

/** The time-conversion methods of TM: no server is involved. */
public class TimeMethodsTest {
    interface Formatter {
        int format(double ur8, CharBuffer text);
    }

    interface Parser {
        int parse(DoubleBuffer ur8, String text);
    }

    interface Producer {
        int produce(DoubleBuffer ur8);
    }

    private static final class FormatCase {
        final String name;
        final Formatter call;
        final double ur8;
        final String expected;

        FormatCase(String name, Formatter call, double ur8, String expected) {
            this.name = name;
            this.call = call;
            this.ur8 = ur8;
            this.expected = expected;
        }
    }

    // 2005-02-01 12:34:56.789 as UR8 comes from the library itself (below);
    // these use values exact in binary.
    private static final FormatCase[] FORMATS = {
        new FormatCase("absolute", TM::TM_UR8_to_String_Absolute, 0.0, "01-Jan-1982:00:00:00.000"),
        new FormatCase("comparison", TM::TM_UR8_to_String_Comparison, 0.0, "1982-01-01 00:00:00.000"),
        new FormatCase("plain", TM::TM_UR8_to_String, 0.0, "01-Jan-1982, 00:00:00.000"),
        new FormatCase("french", TM::TM_UR8_to_String_Fr, 0.0, "01.Jan.1982, 00:00:00.000"),
        new FormatCase("absolute noon", TM::TM_UR8_to_String_Absolute, 1.5, "02-Jan-1982:12:00:00.000"),
        new FormatCase("french february", TM::TM_UR8_to_String_Fr, 31.25, "01.Fev.1982, 06:00:00.000"),
    };

    @Test
    public void textProducersWriteTheTextFromIndexZeroAndRewind() {
        for (FormatCase c : FORMATS) {
            CharBuffer text = CharBuffer.allocate(64);
            assertEquals(c.name, 0, c.call.format(c.ur8, text));
            assertEquals(c.name, c.expected, text(text));
            assertEquals(c.name, 0, text.position());
            assertEquals(c.name, c.expected.length(), text.limit());
        }
    }

    @Test
    public void textProducerIntoTooSmallBufferFailsAndLeavesItUnchanged() {
        for (FormatCase c : FORMATS) {
            CharBuffer text = CharBuffer.allocate(10);
            text.put(0, 'x');
            assertEquals(c.name, TM.TM_JAVA_EXCEPTION, c.call.format(c.ur8, text));
            assertEquals(c.name, 'x', text.get(0));
            assertEquals(c.name, 10, text.limit());
            assertEquals(c.name, 0, text.position());
        }
    }

    @Test
    public void textProducerFailureOfTheLibraryCallLeavesTheBufferAlone() {
        // Far beyond any year the calendar breakdown can hold.
        CharBuffer text = CharBuffer.allocate(64);
        text.position(3);
        int r = TM.TM_UR8_to_String_Absolute(1e300, text);
        assertTrue("library code expected, got " + r, r <= -1400 && r >= -1404);
        assertEquals(3, text.position());
        assertEquals(64, text.limit());
    }

    @Test
    public void textParsersRoundTripThroughTheirFormatter() {
        DoubleBuffer absolute = DoubleBuffer.allocate(2);
        absolute.position(1);
        assertEquals(0, TM.TM_UR8_from_String_Absolute(absolute, "01-Feb-2005:12:34:56.789"));
        assertEquals(0, absolute.position());
        DoubleBuffer comparison = DoubleBuffer.allocate(1);
        assertEquals(0, TM.TM_UR8_from_String_Comparison(comparison, "2005-02-01 12:34:56.789"));
        assertEquals(absolute.get(0), comparison.get(0), 0.0);

        CharBuffer text = CharBuffer.allocate(64);
        assertEquals(0, TM.TM_UR8_to_String_Comparison(comparison.get(0), text));
        assertEquals("2005-02-01 12:34:56.789", text(text));
    }

    @Test
    public void textParserWritesTheBackingArrayOfASliceFromItsStart() {
        double[] backing = {-1.0, -2.0, -3.0};
        DoubleBuffer slice = DoubleBuffer.wrap(backing, 1, 2).slice();
        assertEquals(1, slice.arrayOffset());
        assertEquals(0, TM.TM_UR8_from_String_Comparison(slice, "1982-01-02 12:00:00"));
        assertEquals(1.5, backing[0], 0.0);
        assertEquals(-2.0, backing[1], 0.0);
    }

    @Test
    public void textParserRejectionKeepsTheOldValue() {
        String[][] cases = {
            {"absolute", "not a time"},
            {"comparison", "2005-01-01 12:00:00."},
            {"comparison", "1799-01-01 00:00:00"},
        };
        for (String[] c : cases) {
            DoubleBuffer ur8 = DoubleBuffer.allocate(1);
            ur8.put(0, 42.0);
            int r = c[0].equals("absolute")
                ? TM.TM_UR8_from_String_Absolute(ur8, c[1])
                : TM.TM_UR8_from_String_Comparison(ur8, c[1]);
            assertTrue(c[1] + ": library code expected, got " + r, r == -1400 || r == -1401);
            assertEquals(c[1], 42.0, ur8.get(0), 0.0);
            assertEquals(c[1], Integer.toString(r), lastError("code"));
        }
    }

    // 2024-03-01T00:00:00Z; a millisecond as a part of a day.
    private static final double MARCH_1 = 15400.0;
    private static final double MS = 1.0 / 86_400_000.0;
    // Half a microsecond: the texts carry microseconds at the most.
    private static final double HALF_US = MS / 2000;

    @Test
    public void timesAsPeopleWriteThemAreReadToTheMicrosecond() {
        Object[][] cases = {
            {"2024-03-01", MARCH_1},
            {"2024-03-01T12:00:00", MARCH_1 + 0.5},
            {"2024-03-01T12:00:00Z", MARCH_1 + 0.5},
            {"2024-03-01T12:00:00.250Z", MARCH_1 + 0.5 + 250 * MS},
            {"2024-03-01T12:00:00.000001", MARCH_1 + 0.5 + 0.001 * MS},
            {"2024-061T12:00:00", MARCH_1 + 0.5},
            {"2024-03-01T13:00:00+01:00", MARCH_1 + 0.5},
            {"2024-03-01 12:00:00", MARCH_1 + 0.5},
            {"01-Mar-2024:12:00:00.250", MARCH_1 + 0.5 + 250 * MS},
        };
        for (Object[] c : cases) {
            String text = (String) c[0];
            DoubleBuffer ur8 = DoubleBuffer.allocate(2);
            ur8.position(1);
            assertEquals(text, 0, TM.TM_UR8_from_Text(ur8, text));
            assertEquals(text, (double) c[1], ur8.get(0), HALF_US);
            assertEquals(text, 0, ur8.position());
        }
    }

    @Test
    public void timesThatDoNotExistAreRefusedQuotingTheText() {
        String[][] cases = {
            {"2024-02-30", "February 2024 has days 01 to 29"},
            {"2023-02-29T12:00:00", "February 2023 has days 01 to 28"},
            {"2024-03-01T24:00:01", "after 24:00:00 comes 00:00:00 of the next day"},
            {"2024-03-01T25:00:00", "the hour is not 00 to 23"},
            {"2023-366T00:00:00", "2023 has days 001 to 365"},
            {"2024-03-01T12:00:00 junk", "unexpected \" junk\" at the end"},
        };
        for (String[] c : cases) {
            DoubleBuffer ur8 = DoubleBuffer.allocate(1);
            ur8.put(0, 42.0);
            assertEquals(c[0], -1400, TM.TM_UR8_from_Text(ur8, c[0]));
            assertEquals(c[0], 42.0, ur8.get(0), 0.0);
            LastError e = LastError.ofThisThread();
            assertEquals(c[0], -1400, e.code());
            assertEquals("Cannot read the time \"" + c[0] + "\": " + c[1], e.message());
        }
        DoubleBuffer ur8 = DoubleBuffer.allocate(1);
        assertEquals(TM.TM_JAVA_LOOKUP_FAILED, TM.TM_UR8_from_Text(ur8, null));
        assertEquals(TM.TM_JAVA_EXCEPTION, TM.TM_UR8_from_Text(null, "2024-03-01"));
    }

    @Test
    public void isoTextIsWrittenAsTheOtherFormsAreAndReadsBack() {
        Object[][] cases = {
            {MARCH_1 + 0.5, "2024-03-01T12:00:00.000Z"},
            {0.0, "1982-01-01T00:00:00.000Z"},
            {MARCH_1 + 0.5 + 250.25 * MS, "2024-03-01T12:00:00.250250Z"},
        };
        for (Object[] c : cases) {
            CharBuffer text = CharBuffer.allocate(64);
            assertEquals(0, TM.TM_UR8_to_String_ISO((double) c[0], text));
            assertEquals(c[1], text(text));
            assertEquals(((String) c[1]).length(), text.limit());
            DoubleBuffer back = DoubleBuffer.allocate(1);
            assertEquals(0, TM.TM_UR8_from_Text(back, text(text)));
            assertEquals((String) c[1], (double) c[0], back.get(0), HALF_US);
        }
        CharBuffer small = CharBuffer.allocate(10);
        assertEquals(TM.TM_JAVA_EXCEPTION, TM.TM_UR8_to_String_ISO(MARCH_1, small));
        assertEquals(-1401, TM.TM_UR8_to_String_ISO(Double.NaN, CharBuffer.allocate(64)));
    }

    @Test
    public void textParserNeedsABackingArrayButUr8ProducersTakeADirectBuffer() {
        DoubleBuffer direct = ByteBuffer.allocateDirect(8).asDoubleBuffer();
        direct.put(0, 7.0);
        assertEquals(TM.TM_JAVA_EXCEPTION, TM.TM_UR8_from_String_Absolute(direct, "01-Jan-1982:00:00:00"));
        assertEquals(7.0, direct.get(0), 0.0);

        Producer[] producers = {
            b -> TM.TM_UR8_from_YDOY(b, 1982, 2, 43_200_000),
            b -> TM.TM_UR8_from_YMD(b, 1982, 1, 2, 12, 0, 0, 0),
        };
        for (Producer p : producers) {
            DoubleBuffer target = ByteBuffer.allocateDirect(16).asDoubleBuffer();
            target.position(1);
            assertEquals(0, p.produce(target));
            assertEquals(1.5, target.get(0), 0.0);
            assertEquals(0, target.position());
        }
    }

    @Test
    public void localTimeIsTheWallClockReadAsUtc() {
        DoubleBuffer ur8 = ByteBuffer.allocateDirect(8).asDoubleBuffer();
        assertEquals(0, TM.TM_UR8_from_Local_Time(ur8));
        double utcNow = System.currentTimeMillis() / 86_400_000.0 - 4383.0;
        // Any zone lies within 15 hours of UTC.
        assertEquals(utcNow, ur8.get(0), 15.0 / 24.0);
    }

    @Test
    public void ydoyRoundTrip() {
        DoubleBuffer ur8 = DoubleBuffer.allocate(1);
        assertEquals(0, TM.TM_UR8_from_YDOY(ur8, 2005, 1, 90_000_000));
        DoubleBuffer expected = DoubleBuffer.allocate(1);
        assertEquals(0, TM.TM_UR8_from_YMD(expected, 2005, 1, 2, 1, 0, 0, 0));
        assertEquals(expected.get(0), ur8.get(0), 0.0);

        IntBuffer year = ints(2), doy = ints(2), msec = ints(2);
        for (IntBuffer b : new IntBuffer[] {year, doy, msec}) {
            b.position(1);
        }
        assertEquals(0, TM.TM_UR8_to_YDOY(0.5, year, doy, msec));
        assertEquals(1982, year.get(0));
        assertEquals(1, doy.get(0));
        assertEquals(43_200_000, msec.get(0));
        for (IntBuffer b : new IntBuffer[] {year, doy, msec}) {
            assertEquals(0, b.position());
            assertEquals(UNTOUCHED, b.get(1));
        }
    }

    @Test
    public void ur8ProducerFailureLeavesTheBufferAlone() {
        DoubleBuffer ur8 = DoubleBuffer.allocate(2);
        ur8.put(0, 9.0).position(1);
        assertEquals(-1401, TM.TM_UR8_from_YDOY(ur8, 1981, 1, 0));
        assertEquals(9.0, ur8.get(0), 0.0);
        assertEquals(1, ur8.position());
        assertEquals("TM_UR8_from_YDOY: value 1981 is out of range", lastError("message"));
    }

    private static IntBuffer[] ymdBuffers() {
        IntBuffer[] fields = new IntBuffer[7];
        for (int i = 0; i < 7; i++) {
            fields[i] = ints(2);
            fields[i].position(1);
        }
        return fields;
    }

    private static int toYmd(double ur8, IntBuffer[] f) {
        return TM.TM_UR8_to_YMD(ur8, f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
    }

    @Test
    public void ymdRoundTrip() {
        DoubleBuffer ur8 = DoubleBuffer.allocate(1);
        assertEquals(0, TM.TM_UR8_from_YMD(ur8, 1982, 1, 2, 12, 0, 0, 0));
        assertEquals(1.5, ur8.get(0), 0.0);

        IntBuffer[] fields = ymdBuffers();
        assertEquals(0, toYmd(ur8.get(0), fields));
        int[] expected = {1982, 1, 2, 12, 0, 0, 0};
        for (int i = 0; i < 7; i++) {
            assertEquals("field " + i, expected[i], fields[i].get(0));
            assertEquals("field " + i, 0, fields[i].position());
        }
    }

    @Test
    public void ymdStopsAtTheFirstBufferThatRefusesItsValue() {
        int[] expected = {2005, 2, 1, 12, 34, 56};
        DoubleBuffer ur8 = DoubleBuffer.allocate(1);
        assertEquals(0, TM.TM_UR8_from_YMD(ur8, 2005, 2, 1, 12, 34, 56, 500));
        for (int failing = 0; failing < 7; failing++) {
            IntBuffer[] fields = ymdBuffers();
            fields[failing] = ints(1);
            fields[failing].limit(0);
            assertEquals("failing " + failing, TM.TM_JAVA_EXCEPTION, toYmd(ur8.get(0), fields));
            for (int i = 0; i < 7; i++) {
                int want = i < failing ? expected[i] : UNTOUCHED;
                assertEquals("failing " + failing + " field " + i, want, fields[i].array()[0]);
                if (i != failing) {
                    assertEquals("no rewind, failing " + failing + " field " + i, 1, fields[i].position());
                }
            }
        }
    }

    @Test
    public void ymdFailureOfTheLibraryCallWritesNothing() {
        IntBuffer[] fields = ymdBuffers();
        int r = toYmd(1e300, fields);
        assertTrue("library code expected, got " + r, r <= -1400 && r >= -1404);
        for (IntBuffer f : fields) {
            assertEquals(UNTOUCHED, f.get(0));
            assertEquals(1, f.position());
        }
    }

    @Test
    public void nullStringGivesTheConversionCodeOfEachParser() {
        DoubleBuffer ur8 = DoubleBuffer.allocate(1);
        assertEquals(TM.TM_JAVA_LOOKUP_FAILED, TM.TM_UR8_from_String_Absolute(ur8, null));
        assertEquals(TM.TM_JAVA_NO_MEMORY, TM.TM_UR8_from_String_Comparison(ur8, null));
    }

    @Test
    public void nullBufferIsRefusedByEveryTimeMethod() {
        DoubleBuffer d = DoubleBuffer.allocate(1);
        IntBuffer i = IntBuffer.allocate(1);
        List<Named<Call>> cases = List.of(
            named("from_String_Absolute", () -> TM.TM_UR8_from_String_Absolute(null, "01-Jan-1982:00:00:00")),
            named("from_String_Comparison", () -> TM.TM_UR8_from_String_Comparison(null, "1982-01-01 00:00:00")),
            named("to_String_Absolute", () -> TM.TM_UR8_to_String_Absolute(0.0, null)),
            named("to_String_Comparison", () -> TM.TM_UR8_to_String_Comparison(0.0, null)),
            named("to_String", () -> TM.TM_UR8_to_String(0.0, null)),
            named("to_String_Fr", () -> TM.TM_UR8_to_String_Fr(0.0, null)),
            named("to_YDOY", () -> TM.TM_UR8_to_YDOY(0.0, i, null, i)),
            named("from_YDOY", () -> TM.TM_UR8_from_YDOY(null, 1982, 1, 0)),
            named("to_YMD", () -> TM.TM_UR8_to_YMD(0.0, i, i, i, i, i, i, null)),
            named("from_YMD", () -> TM.TM_UR8_from_YMD(null, 1982, 1, 1, 0, 0, 0, 0)),
            named("from_Local_Time", () -> TM.TM_UR8_from_Local_Time(null)));
        for (Named<Call> c : cases) {
            assertEquals(c.name, TM.TM_JAVA_EXCEPTION, c.call.run());
        }
        assertEquals(0, i.get(0));
        assertEquals(0.0, d.get(0), 0.0);
    }

    @Test
    public void bindingCodesLeaveTheLibraryErrorRecordAlone() {
        DoubleBuffer heap = DoubleBuffer.allocate(1);
        DoubleBuffer direct = ByteBuffer.allocateDirect(8).asDoubleBuffer();
        List<Named<Call>> bindingFailures = List.of(
            named("null string", () -> TM.TM_UR8_from_String_Absolute(heap, null)),
            named("null buffer", () -> TM.TM_UR8_to_String(0.0, null)),
            named("direct buffer", () -> TM.TM_UR8_from_String_Comparison(direct, "1982-01-01 00:00:00")),
            named("short text buffer", () -> TM.TM_UR8_to_String(0.0, CharBuffer.allocate(1))));
        for (Named<Call> c : bindingFailures) {
            assertEquals(-1401, TM.TM_UR8_from_YDOY(heap, 1981, 1, 0));
            int r = c.call.run();
            assertTrue(c.name + " gave " + r, r == -1300 || r == -1301 || r == -1303);
            assertEquals(c.name, "-1401", lastError("code"));
            assertEquals(c.name, "TM_UR8_from_YDOY: value 1981 is out of range", lastError("message"));
        }
    }
}
