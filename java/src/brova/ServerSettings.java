package brova;

import java.nio.IntBuffer;

/**
 * Where and how to open a connection, given whole: server, port, set-up and
 * time-out. {@link #open} connects and selects a domain like
 * {@link TM#TM_Select_Domain}, but takes nothing from the process
 * environment or the site file and records nothing there, so that threads can
 * open connections to different servers at once:
 *
 * <pre>
 * IntBuffer sd = IntBuffer.allocate(1);
 * ServerSettings at = new ServerSettings("127.0.0.1", 5009).withThreaded(true);
 * int rc = at.open(sd, "demo", "sc1", "mag", "survey");
 * </pre>
 *
 * <p>The settings are immutable; the {@code with} methods give changed copies.
 * Each connection is used by one thread at a time; {@link Reader} reads from
 * any thread that holds its connection. Failures are read with
 * {@link LastError#ofThisThread}.
 */
public final class ServerSettings {
    private final String server;
    private final int port;
    private final boolean threaded;
    private final int timeoutMillis;

    /**
     * @param server host name or dotted IPv4 address, at most 255 characters
     * @param port TCP port, 1 to 65535 (0: 5009)
     */
    public ServerSettings(String server, int port) {
        this(server, port, false, 0);
    }

    private ServerSettings(String server, int port, boolean threaded, int timeoutMillis) {
        this.server = server;
        this.port = port;
        this.threaded = threaded;
        this.timeoutMillis = timeoutMillis;
    }

    /**
     * One connection serves set-up and data (true, a threaded server), or a
     * set-up connection names a data connection (false, the default).
     */
    public ServerSettings withThreaded(boolean threaded) {
        return new ServerSettings(server, port, threaded, timeoutMillis);
    }

    /** Bounds each wait of the open, then of every call on the connection (0, the default: no limit). */
    public ServerSettings withTimeoutMillis(int timeoutMillis) {
        return new ServerSettings(server, port, threaded, timeoutMillis);
    }

    public String server() {
        return server;
    }

    public int port() {
        return port;
    }

    public boolean threaded() {
        return threaded;
    }

    public int timeoutMillis() {
        return timeoutMillis;
    }

    /**
     * Connects, writes the stream handle into element 0 of {@code stream} and
     * selects the domain. Returns what {@link TM#TM_Select_Domain} returns: 0,
     * a negative code of the library (a negative port or time-out, a port
     * above 65535 or a server name over 255 characters is -1100), the
     * server's status word, or one of the binding's codes. When only the
     * domain request failed the connection is open and its handle written;
     * the caller closes it with {@link TM#TM_Close}.
     */
    public int open(IntBuffer stream, String mission, String spacecraft, String instrument, String event) {
        return connect(stream, server, port, threaded, timeoutMillis, mission, spacecraft, instrument, event);
    }

    static native int connect(IntBuffer stream, String server, int port, boolean threaded, int timeoutMillis,
                              String mission, String spacecraft, String instrument, String event);

    static {
        TM.ensureLoaded();
    }
}
