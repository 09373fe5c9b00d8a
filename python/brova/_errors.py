"""The exceptions of brova: every failure of a call raises brova.Error."""


class Error(Exception):
    """A failure of the telemetry client.

    code
        The negative code (TM_ERR_...) of a failure that the client found
        itself, e.g. -1100 for a bad parameter, -1201 when the server cannot
        be reached, -1210 for a time-out; or, in a ServerError, the server's
        status word.
    name
        TM_ERR_... or TMS_...; empty when nobody could say.
    message
        What went wrong in this call.
    description
        What the error means in general.
    detail
        What the system said when a connection could not be made or set up,
        with the host and the port: "cannot connect to 127.0.0.1 port 9:
        Connection refused"; empty for other failures.
    """

    def __init__(self, code, name="", message="", description="", detail=""):
        super().__init__(code, name, message, description, detail)
        self.code = code
        self.name = name
        self.message = message
        self.description = description
        self.detail = detail

    def __str__(self):
        text = f"{self.name or 'error'} ({self.code})"
        if self.message:
            text += f": {self.message}"
        return f"{text} ({self.detail})" if self.detail else text


class ServerError(Error):
    """A status word with which the server refused a request.

    code is the status word (20 TMS_UNKNOWN_STREAM, 40 TMS_UNKNOWN_ITEM,
    ...); name, message and description are the server's own texts, asked
    through the connection's error stack.
    """

    @property
    def status(self):
        """The server's status word (the same as code)."""
        return self.code
