package brova;

import java.nio.CharBuffer;
import java.nio.DoubleBuffer;
import java.nio.FloatBuffer;
import java.nio.IntBuffer;

/**
 * The brova telemetry client for Java: each method forwards to one call of the
 * native client library and writes its outputs into the {@code java.nio}
 * buffers that the caller passes in.
 *
 * <p>Every method returns 0 on success, the library call's own failure code
 * (a negative client-side code or the server's status word), or one of the
 * binding's codes {@link #TM_JAVA_NO_MEMORY}, {@link #TM_JAVA_EXCEPTION} and
 * {@link #TM_JAVA_LOOKUP_FAILED}. No method throws: a Java exception raised by
 * a buffer inside a call is printed on standard error and turned into
 * {@code TM_JAVA_EXCEPTION}.
 *
 * <p>Numeric results are stored in the buffer's backing array from index 0, so
 * data buffers must be made with {@code allocate} (not direct, not read-only);
 * single values from the time and position calls are stored with an absolute
 * put at index 0 and work with any writable buffer. Text buffers must have
 * position 0 and room for the whole text. A stream handle is the int that
 * {@link #TM_Select_Domain} stores in element 0 of its buffer.
 *
 * <p>The native library {@code brovajni} is loaded when the class is
 * initialised: from the absolute path in the system property
 * {@value #LIBRARY_PROPERTY} when it is set, else by name from
 * {@code java.library.path}.
 */
public final class TM {
    /** System property naming the native library by absolute path. */
    public static final String LIBRARY_PROPERTY = "brova.jni.library";

    /** A native buffer could not be allocated (or a negative size was given). */
    public static final int TM_JAVA_NO_MEMORY = -1300;
    /** A buffer method or array write raised an exception, or a buffer was null. */
    public static final int TM_JAVA_EXCEPTION = -1301;
    /** A class, method or string could not be made, or a String argument was null. */
    public static final int TM_JAVA_LOOKUP_FAILED = -1303;

    static {
        String path = System.getProperty(LIBRARY_PROPERTY);
        try {
            if (path != null && !path.isEmpty()) {
                System.load(path);
            } else {
                System.loadLibrary("brovajni");
            }
        } catch (UnsatisfiedLinkError e) {
            String where = (path != null && !path.isEmpty())
                ? "from " + LIBRARY_PROPERTY + "=" + path
                : "as brovajni from java.library.path=" + System.getProperty("java.library.path");
            UnsatisfiedLinkError failure = new UnsatisfiedLinkError(
                "brova: cannot load the native library " + where
                + " (" + e.getMessage() + "); set -D" + LIBRARY_PROPERTY
                + "=/absolute/path/libbrovajni.so or add its folder to -Djava.library.path");
            failure.initCause(e);
            throw failure;
        }
    }

    private TM() {
    }

    /** Loads the native library, as the first use of the class does; for the other classes of the package. */
    static void ensureLoaded() {
    }

    // Connection set-up.
    public static native int TM_Select_Site(String site);
    public static native int TM_Select_Server(String server);
    public static native int TM_Select_Port(int port);
    public static native int TM_Select_Domain(IntBuffer stream, String mission, String spacecraft,
                                              String instrument, String event);

    // Stream selection and positioning.
    public static native int TM_Select_Stream(int stream, String name);
    public static native int TM_Select_Stream_TimeRange(int stream, double start, double end);
    public static native int TM_Find_Event(int stream);
    public static native int TM_Get_Position(int stream, DoubleBuffer ur8);
    public static native int TM_Set_Position(int stream, double ur8);

    // Items of the current event; size counts elements (bytes for text).
    public static native int TM_Get_Item_I4(int stream, String item, IntBuffer data, int size, IntBuffer length);
    public static native int TM_Get_Item_R4(int stream, String item, FloatBuffer data, int size, IntBuffer length);
    public static native int TM_Get_Item_R8(int stream, String item, DoubleBuffer data, int size, IntBuffer length);
    public static native int TM_Get_Item_Char(int stream, String item, CharBuffer text, int size, IntBuffer length);

    // Server help, the description of the last error, closing.
    public static native int TM_Help(int stream, String request, CharBuffer text, int size, IntBuffer length);
    public static native int TM_Error_Stack(int stream, String request, CharBuffer text, int size, IntBuffer length);
    public static native int TM_Close(int stream);

    // UR8 time conversion.
    public static native int TM_UR8_from_String_Absolute(DoubleBuffer ur8, String text);
    public static native int TM_UR8_from_String_Comparison(DoubleBuffer ur8, String text);
    public static native int TM_UR8_to_String_Absolute(double ur8, CharBuffer text);
    public static native int TM_UR8_to_String_Comparison(double ur8, CharBuffer text);
    public static native int TM_UR8_to_String(double ur8, CharBuffer text);
    public static native int TM_UR8_to_String_Fr(double ur8, CharBuffer text);
    public static native int TM_UR8_to_YDOY(double ur8, IntBuffer year, IntBuffer doy, IntBuffer msec);
    public static native int TM_UR8_from_YDOY(DoubleBuffer ur8, int year, int doy, int msec);
    public static native int TM_UR8_to_YMD(double ur8, IntBuffer year, IntBuffer month, IntBuffer day,
                                           IntBuffer hour, IntBuffer minute, IntBuffer second, IntBuffer msec);
    public static native int TM_UR8_from_YMD(DoubleBuffer ur8, int year, int month, int day,
                                             int hour, int minute, int second, int msec);
    public static native int TM_UR8_from_Local_Time(DoubleBuffer ur8);

    /**
     * A time as a person writes it, into element 0 of ur8's backing array (ur8
     * rewound): ISO 8601 ("2024-03-01", "2024-03-01T12:00:00.5Z",
     * "2024-061T12:00:00", "2024-03-01T13:00:00+01:00") or the absolute form
     * "01-Mar-2024:12:00:00.000", to the microsecond. Fields that do not exist
     * (30 February, 24:00:01) are refused with the library's -1400 and a
     * message quoting the text ({@link LastError#ofThisThread}); ur8 keeps its
     * value then. A null text gives {@link #TM_JAVA_LOOKUP_FAILED}.
     */
    public static native int TM_UR8_from_Text(DoubleBuffer ur8, String text);

    /**
     * ISO 8601 in UTC, "2024-03-01T12:34:56.789Z" (six digits of the second
     * where the time is not a whole millisecond), written into text as
     * {@link #TM_UR8_to_String_Absolute} writes its form.
     */
    public static native int TM_UR8_to_String_ISO(double ur8, CharBuffer text);
}
