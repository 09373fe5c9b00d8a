"""The user's site file: the telemetry servers they know, as sitecfg edits it."""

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
        port=5010, site="lab"). Values are written as text."""
        if not values:
            _brova.fail(_brova.ERR_BAD_PARAMETER, "modify() needs at least one key=value")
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


def sites():
    """The user's site file (see Sites)."""
    return Sites()
