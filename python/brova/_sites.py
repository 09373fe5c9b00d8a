"""The user's site file: the telemetry servers they know, as sitecfg edits it."""

import math
import os

from . import _brova


class Sites:
    """The site file $HOME/.brovarc: one site per server (its name, server,
    optionally port, timeout, lastfile, ...), one of them the default site.

    Every change is written to a new file that then replaces the old one; a
    change that cannot be made raises brova.Error -1100 and leaves the file
    as it was. Site names are taken exactly as given.
    """

    @property
    def path(self):
        """Where the file is: $HOME/.brovarc."""
        return os.path.join(os.environ.get("HOME", ""), ".brovarc")

    def create(self):
        """Writes a new site file without sites, replacing any existing one."""
        _brova.site_create()

    def list(self):
        """The names of the sites, in file order ([] without a readable file)."""
        return _brova.site_list()

    def __iter__(self):
        return iter(self.list())

    def __contains__(self, name):
        return name in self.list()

    def add(self, name):
        """Adds a site with server 127.0.0.1 (set another with modify)."""
        _brova.site_add(name)

    def delete(self, name):
        """Removes a site."""
        _brova.site_delete(name)

    def modify(self, site=None, **values):
        """Sets keys of a site (of the default site when site is None), one
        write per key, in the order given: modify(server="tm.example.org",
        port=5010, site="lab"). Values are written as text. Values that
        cannot work (a port that is not a number from 1 to 65535, a time-out
        that is not a number of seconds of at least 0) raise brova.Error
        -1100 before anything is written."""
        if not values:
            _brova.fail(_brova.ERR_BAD_PARAMETER, "modify() needs at least one key=value")
        for key, value in values.items():
            _check_value(key, value)
        for key, value in values.items():
            _brova.site_set(key, str(value), site)

    def get(self, key, site=None):
        """A key's value of a site (of the default site when site is None), or None."""
        return _brova.site_get(key, site)

    @property
    def default(self):
        """The name of the default site, or None. Setting it makes that site the default."""
        return _brova.site_get("name", None)

    @default.setter
    def default(self, name):
        _brova.site_set_default(name)

    def __repr__(self):
        return f"<brova.Sites {self.path}: {', '.join(self.list()) or 'no sites'}>"


def _check_value(key, value):
    """Refuses a port or a time-out that the library could not use."""
    text = str(value).strip()
    if key.lower() == "port":
        if isinstance(value, bool) or not text.isdigit() or not 1 <= int(text) <= 65535:
            _brova.fail(_brova.ERR_BAD_PARAMETER, f"port must be a number from 1 to 65535, not {value!r}")
    elif key.lower() == "timeout":
        try:
            seconds = float(text) if not isinstance(value, bool) else math.nan
        except ValueError:
            seconds = math.nan
        if not (seconds >= 0 and math.isfinite(seconds)):
            _brova.fail(_brova.ERR_BAD_PARAMETER, f"timeout must be a number of seconds (0 or more), not {value!r}")


def sites():
    """The user's site file (see Sites)."""
    return Sites()
