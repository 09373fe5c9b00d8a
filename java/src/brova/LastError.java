package brova;

/**
 * The last failure of the calling thread, as the client library recorded it.
 *
 * <p>Every failure of a library call is recorded for the thread that made the
 * call, beside the process-wide record that {@link TM#TM_Error_Stack} reads:
 * threads that each use their own connection read their own failures here,
 * whatever the other threads meet at the same time. Reading makes no request.
 * Calls that succeed leave the record as it was.
 *
 * <pre>
 * int rc = TM.TM_Get_Item_R8(sd, "Bx", data, 1, length);
 * if (rc != 0) {
 *     LastError e = LastError.ofThisThread();
 *     System.err.println(e.code() + " " + e.name() + ": " + e.message());
 * }
 * </pre>
 *
 * <p>The binding's own codes ({@link TM#TM_JAVA_NO_MEMORY} and the others)
 * are returned without a record, as the {@link TM} methods document.
 */
public final class LastError {
    private final int code;
    private final boolean server;
    private final String name;
    private final String message;
    private final String description;

    private LastError(int code, boolean server, String name, String message, String description) {
        this.code = code;
        this.server = server;
        this.name = name;
        this.message = message;
        this.description = description;
    }

    /**
     * The calling thread's last failure. When the record cannot be handed to
     * Java, the result carries the binding's code (e.g.
     * {@link TM#TM_JAVA_NO_MEMORY}) and empty texts.
     */
    public static LastError ofThisThread() {
        int[] numbers = new int[2];
        String[] texts = new String[3];
        int rc = read(numbers, texts);
        if (rc != 0) {
            return new LastError(rc, false, "", "", "");
        }
        return new LastError(numbers[0], numbers[1] != 0, orEmpty(texts[0]), orEmpty(texts[1]), orEmpty(texts[2]));
    }

    /** The failure's code: a negative code of the library, a server's status word, or 0 for none yet. */
    public int code() {
        return code;
    }

    /**
     * Whether the code is a server's status word; its texts are then empty
     * (the server keeps them: {@link TM#TM_Error_Stack} on the connection
     * while no client-side failure is recorded process-wide).
     */
    public boolean server() {
        return server;
    }

    /** The error's name from the error database (e.g. "TM_ERR_RECEIVE"). */
    public String name() {
        return name;
    }

    /** The message of the failing call. */
    public String message() {
        return message;
    }

    /** The error's description from the error database. */
    public String description() {
        return description;
    }

    @Override
    public String toString() {
        return (name.isEmpty() ? "error" : name) + " (" + code + ")" + (message.isEmpty() ? "" : ": " + message);
    }

    private static String orEmpty(String text) {
        return text == null ? "" : text;
    }

    // numbers receives the code and the server flag, texts the name, the
    // message and the description. 0, or the binding's code.
    static native int read(int[] numbers, String[] texts);

    static {
        TM.ensureLoaded();
    }
}
