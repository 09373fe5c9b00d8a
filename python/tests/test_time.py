"""UR8 conversions against Python's own datetime arithmetic."""

import datetime as dt
import math

import numpy as np
import pytest

import brova

UTC = dt.timezone.utc
EPOCH = dt.datetime(1982, 1, 1, tzinfo=UTC)
DAY = dt.timedelta(days=1)
MS = dt.timedelta(milliseconds=1)

UR8S = [0.0, 1.5, -0.25, 15400.5, 15400 + 1 / 86400, 15400.123456789, 8400.9999999999, 43000.75, -10000.1]


def nearest_ms(ur8):
    """The instant of a UR8 to the nearest millisecond, by datetime arithmetic."""
    return EPOCH + round(dt.timedelta(days=ur8) / MS) * MS


@pytest.mark.parametrize("ur8", UR8S)
def test_ur8_to_datetime_is_the_nearest_millisecond(ur8):
    assert brova.ur8_to_datetime(ur8) == nearest_ms(ur8)
    assert brova.ur8_to_datetime(ur8).tzinfo is UTC


WHENS = [
    dt.datetime(1982, 1, 1),
    dt.datetime(2024, 3, 1, 12, 0, 0),
    dt.datetime(2024, 2, 29, 23, 59, 59, 999000),
    dt.datetime(1970, 1, 1, 0, 0, 0, 1),
    dt.datetime(1801, 7, 4, 6, 30, 15, 250000),
    dt.datetime(2199, 12, 31, 23, 59, 59, 123456),
    dt.datetime(2024, 3, 1, 14, 0, tzinfo=dt.timezone(dt.timedelta(hours=2))),
    dt.datetime(2024, 3, 1, 7, 0, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
]


@pytest.mark.parametrize("when", WHENS, ids=str)
def test_datetime_to_ur8_counts_days_since_1982_utc(when):
    aware = when if when.tzinfo else when.replace(tzinfo=UTC)
    # Within a microsecond, the precision the library keeps.
    assert brova.datetime_to_ur8(when) == pytest.approx((aware - EPOCH) / DAY, abs=1e-6 / 86400)
    assert brova.ur8_to_datetime(brova.datetime_to_ur8(when)) == aware + (
        round(aware.microsecond / 1000) * 1000 - aware.microsecond) * dt.timedelta(microseconds=1)


def test_a_date_is_its_midnight():
    assert brova.datetime_to_ur8(dt.date(2024, 3, 1)) == 15400.0


def test_datetime64_arrays_convert_both_ways_keeping_shape_and_nat():
    ur8 = np.array([[15400.5, math.nan], [0.0, math.inf]])
    times = brova.ur8_to_datetime64(ur8)
    assert times.dtype == np.dtype("datetime64[ms]") and times.shape == (2, 2)
    assert times[0, 0] == np.datetime64("2024-03-01T12:00:00.000")
    assert np.isnat(times[0, 1]) and np.isnat(times[1, 1])
    assert times[1, 0] == np.datetime64("1982-01-01T00:00:00.000")
    back = brova.datetime64_to_ur8(times)
    assert back[0, 0] == 15400.5 and back[1, 0] == 0.0 and np.isnan(back[0, 1])


@pytest.mark.parametrize("ur8", UR8S)
def test_datetime64_agrees_with_datetime(ur8):
    expected = np.datetime64(nearest_ms(ur8).replace(tzinfo=None), "ms")
    assert brova.ur8_to_datetime64(ur8) == expected
    assert brova.ur8_to_datetime64([ur8])[0] == expected


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_datetime64_of_any_unit_converts_to_ur8(unit):
    t = np.datetime64("2024-03-01T12:00:00", unit)
    assert brova.datetime64_to_ur8(t) == 15400.5
    assert brova.datetime64_to_ur8(np.array([t, t + np.timedelta64(6, "h")])).tolist() == [15400.5, 15400.75]


@pytest.mark.parametrize("ur8", UR8S)
def test_text_forms_agree_with_strftime(ur8):
    when = nearest_ms(ur8)
    ms = f"{when.microsecond // 1000:03d}"
    months = ["Jan", "Fev", "Mar", "Avr", "Mai", "Jun", "Jul", "Aou", "Sep", "Oct", "Nov", "Dec"]
    assert brova.format_comparison(ur8) == when.strftime("%Y-%m-%d %H:%M:%S.") + ms
    assert brova.format_absolute(ur8) == f"{when.day:02d}-{when:%b}-{when.year:04d}:{when:%H:%M:%S}.{ms}"
    assert brova.format_plain(ur8) == f"{when.day:02d}-{when:%b}-{when.year:04d}, {when:%H:%M:%S}.{ms}"
    assert brova.format_french(ur8) == (f"{when.day:02d}.{months[when.month - 1]}.{when.year:04d}, "
                                        f"{when:%H:%M:%S}.{ms}")


@pytest.mark.parametrize("when", WHENS[:6], ids=str)
def test_text_forms_read_back(when):
    ur8 = brova.datetime_to_ur8(when)
    assert brova.parse_comparison(brova.format_comparison(ur8)) == pytest.approx(ur8, abs=0.0005 / 86400)
    assert brova.parse_absolute(brova.format_absolute(when)) == pytest.approx(ur8, abs=0.0005 / 86400)


TIME_FORMS = [
    (15400.5, 15400.5), (15400, 15400.0), (np.float32(15400.5), 15400.5),
    (brova.ur8_to_datetime(15400.5), 15400.5), (dt.datetime(2024, 3, 1, 12), 15400.5),
    (dt.date(2024, 3, 2), 15401.0), (np.datetime64("2024-03-01T12"), 15400.5),
    ("2024-03-01 12:00:00", 15400.5), ("01-mar-2024:18:00:00", 15400.75),
]


@pytest.mark.parametrize("when, ur8", TIME_FORMS, ids=repr)
def test_every_time_form_gives_its_ur8(when, ur8):
    result = brova.to_ur8(when)
    assert type(result) is float and result == ur8


@pytest.mark.parametrize("text, code", [
    ("2024-03-01", -1400), ("01-Xyz-2024:00:00:00", -1400), ("", -1400),
    ("2024-03-01 12:00:00.000 and more", -1404),
    ("1700-01-01 00:00:00", -1401), ("2024-03-01 12:00\0:00", -1400),
])
def test_text_that_is_no_comparison_form_raises_its_code(text, code):
    with pytest.raises(brova.Error) as raised:
        brova.parse_comparison(text)
    assert raised.value.code == code


@pytest.mark.parametrize("text, ur8", [
    ("2024-03-01", 15400.0), ("2024-03-01T12:00:00", 15400.5), ("2024-03-01T12:00:00Z", 15400.5),
    ("2024-061T12:00:00", 15400.5), ("2024-03-01T13:00:00+01:00", 15400.5),
    ("2024-03-01T00:00:00.250Z", 15400.0 + 0.25 / 86400),
])
def test_iso_8601_text_gives_its_ur8(text, ur8):
    for parse in (brova.to_ur8, brova.parse_time):
        assert parse(text) == pytest.approx(ur8, abs=0.5e-6 / 86400)


@pytest.mark.parametrize("text, code, why", [
    ("2024-02-30 00:00:00", -1400, "February 2024 has days 01 to 29"),
    ("2024-03-01T24:00:01", -1400, "after 24:00:00 comes 00:00:00 of the next day"),
    ("2024-03-01 12:00:00.000 and more", -1400, 'unexpected " and more" at the end'),
    ("1700-01-01 00:00:00", -1401, "the year 1700 is outside 1800 to 2200"),
])
def test_time_that_does_not_exist_is_refused_quoting_the_text(text, code, why):
    for parse in (brova.to_ur8, brova.parse_time):
        with pytest.raises(brova.Error) as raised:
            parse(text)
        assert raised.value.code == code
        assert raised.value.message == f'Cannot read the time "{text}": {why}'


def test_iso_text_keeps_the_microseconds_a_time_has():
    assert brova.format_iso(15400.5) == "2024-03-01T12:00:00.000Z"
    assert brova.format_iso("2024-03-01T12:00:00.000200Z") == "2024-03-01T12:00:00.000200Z"


@pytest.mark.parametrize("value", [None, [15400.0], True, object()], ids=repr)
def test_what_is_no_time_raises_1100(value):
    with pytest.raises(brova.Error) as raised:
        brova.to_ur8(value)
    assert raised.value.code == -1100
