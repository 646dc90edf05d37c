#!/usr/bin/env python3
"""Runs examples/geotiff_to_r32.py on GeoTIFFs made here, then the torvik
command it prints, and checks what GDAL reads back from the PNG. Two
GeoTIFFs, each in a folder whose name needs quoting in a shell:
  - 300 columns x 200 rows of float32 heights from 120 to 2480 m in ETRS89 /
    UTM zone 32N (EPSG:25832), a geotransform turned a little from an origin
    that is not round, unit m, NoData -9999, and some pixels -9999 and a row
    NaN;
  - 120 x 90 of int16 in WGS 84 (EPSG:4326, whose axes GDAL keeps in
    longitude, latitude order), with a scale of 0.5 and an offset of -100 of
    its own, NoData -32768 in some pixels, no unit.
For each:
  - the printed command is exactly torvik -wCOLUMNS -hROWS with the .r32
    quoted, and the run ends with status 0 and no warning;
  - gdalinfo -json of the PNG: UInt16 of that size, the GeoTIFF's
    coordinate system (its WKT and axis mapping) and geotransform, NoData 0,
    its unit, and the offset and scale of the heights; the side file alone
    and the world file alone give the same geotransform;
  - the read-back of docs/inputs.md (the python block after <!-- recipe:
    geotiff-read-back -->, run as written) gives NaN exactly where NoData
    was and every height within half a step, (high - low) / 131068, the
    bound the page states; it prints the largest error.
Then the first GeoTIFF named dem.r32 and dem.png: the script refuses it
(status 1), changes it not and writes nothing.

    tests/geotiff_test.py BUILD     BUILD: a built folder (converter/torvik)
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fail(message):
    sys.exit(f"geotiff test: {message}")


def recipe(name):
    """The fenced block after <!-- recipe: NAME --> in docs/inputs.md."""
    lines = open(os.path.join(ROOT, "docs", "inputs.md"), encoding="utf-8").read().split("\n")
    try:
        at = lines.index(f"<!-- recipe: {name} -->")
    except ValueError:
        fail(f"no <!-- recipe: {name} --> in docs/inputs.md")
    if not lines[at + 1].startswith("```"):
        fail(f"no fenced block after <!-- recipe: {name} --> in docs/inputs.md")
    end = next(i for i in range(at + 2, len(lines)) if lines[i].startswith("```"))
    return "\n".join(lines[at + 2:end]) + "\n"


def gdalinfo(path):
    out = subprocess.run(["gdalinfo", "-json", path], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def utm_float32():
    """The first GeoTIFF: (pixels as written, heights with NaN for NoData)."""
    y, x = np.mgrid[0:200, 0:300]
    h = 120 + 2360 * (0.5 + 0.25 * np.sin(x / 17.0) + 0.25 * np.cos(y / 11.0 + x / 29.0))
    h = np.clip(h, 120, 2480)  # the sums never reach the ends; these pixels do:
    h[0, 0], h[-1, -1] = 120, 2480
    written = h.astype(np.float32)
    heights = written.astype(np.float64)
    written[5:9, 40:60] = -9999
    written[100, :] = np.nan
    heights[5:9, 40:60] = heights[100, :] = np.nan
    return written, heights


def wgs84_int16():
    """The second GeoTIFF: (pixels as written, heights with NaN for NoData)."""
    y, x = np.mgrid[0:90, 0:120]
    written = (x * 61 + y * 17 - 200).astype(np.int16)  # -200 to 8572
    heights = written * 0.5 - 100
    written[30:33, 10:70] = -32768
    heights[30:33, 10:70] = np.nan
    return written, heights


CASES = [
    # name, pixels, GDAL type, EPSG, geotransform, NoData, own scale and offset, unit
    ("a DEM's folder", utm_float32, gdal.GDT_Float32, 25832,
     (512345.25, 10.0, 0.5, 6200000.5, -0.25, -10.0), -9999, None, "m"),
    ("the $HOME of; a DEM", wgs84_int16, gdal.GDT_Int16, 4326,
     (5.25, 0.001, 0.0, 60.5, 0.0, -0.001), -32768, (0.5, -100.0), None),
]


def check(work, torvik, pixels, gdal_type, epsg, gt, nodata, own_scale, unit):
    os.mkdir(work)
    tif_name = os.path.join(work, "dem.tif")
    written, heights = pixels()
    rows, cols = written.shape
    tif = gdal.GetDriverByName("GTiff").Create(tif_name, cols, rows, 1, gdal_type)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(epsg)
    tif.SetSpatialRef(srs)
    tif.SetGeoTransform(gt)
    band = tif.GetRasterBand(1)
    band.SetNoDataValue(nodata)
    if own_scale:
        band.SetScale(own_scale[0])
        band.SetOffset(own_scale[1])
    if unit:
        band.SetUnitType(unit)
    band.WriteArray(written)
    tif = band = None  # closed, so written
    source = gdalinfo(tif_name)
    if f'ID["EPSG",{epsg}]]' not in source["coordinateSystem"]["wkt"]:
        fail(f"the GeoTIFF made in {work} has lost its EPSG code")

    script = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "geotiff_to_r32.py"),
                             tif_name], capture_output=True, text=True)
    sys.stderr.write(script.stderr)
    if script.returncode != 0:
        fail(f"geotiff_to_r32.py ended with status {script.returncode}")
    if "Warning" in script.stderr:
        fail("geotiff_to_r32.py printed a warning")
    expected = f"torvik -w{cols} -h{rows} {shlex.quote(os.path.join(work, 'dem.r32'))}\n"
    if script.stdout != expected:
        fail(f"geotiff_to_r32.py printed {script.stdout!r}, not {expected!r}")
    env = dict(os.environ, PATH=torvik + os.pathsep + os.environ["PATH"])
    run = subprocess.run(["sh", "-c", script.stdout], env=env, capture_output=True, text=True)
    if run.returncode != 0 or "WARNING" in run.stdout + run.stderr:
        fail(f"the printed command ended with status {run.returncode}:\n{run.stdout}{run.stderr}")

    info = gdalinfo(os.path.join(work, "dem.png"))
    band = info["bands"][0]
    low, high = np.nanmin(heights), np.nanmax(heights)
    step = (high - low) / 65534
    checks = [
        ("size", info["size"], [cols, rows]),
        ("type", band["type"], "UInt16"),
        ("files", sorted(os.path.basename(f) for f in info["files"]),
         ["dem.pgw", "dem.png", "dem.png.aux.xml"]),
        ("coordinate system", info.get("coordinateSystem"), source["coordinateSystem"]),
        ("geotransform", info.get("geoTransform"), list(gt)),
        ("NoData", band.get("noDataValue"), 0),
        ("unit", band.get("unit"), unit),
    ]
    for what, got, want in checks:
        if got != want:
            fail(f"gdalinfo reads the {what} of {work}/dem.png as {got!r}, not {want!r}")
    for what, want in (("offset", low - step), ("scale", step)):
        if not np.isclose(band.get(what, np.nan), want, rtol=1e-14, atol=0):
            fail(f"gdalinfo reads the {what} of {work}/dem.png as {band.get(what)!r}, not {want!r}")

    for kept in ("dem.png.aux.xml", "dem.pgw"):  # each with the PNG alone
        alone = os.path.join(work, kept + " alone")
        os.mkdir(alone)
        for name in ("dem.png", kept):
            shutil.copy(os.path.join(work, name), alone)
        got = gdalinfo(os.path.join(alone, "dem.png")).get("geoTransform")
        if got is None or not np.allclose(got, gt, rtol=1e-15, atol=1e-12):
            fail(f"{kept} alone gives the geotransform {got!r}, not {list(gt)!r}")

    names = {}
    os.chdir(work)
    try:
        exec(recipe("geotiff-read-back"), names)
    finally:
        os.chdir(ROOT)
    metres = names["metres"]
    if not np.array_equal(np.isnan(metres), np.isnan(heights)):
        fail("the read-back's NaN are not where NoData was")
    error = np.nanmax(np.abs(metres - heights))
    bound = (high - low) / 131068
    print(f"geotiff test: heights {low} to {high} come back within {error:.9f};"
          f" the bound, half a step, is {bound:.9f}")
    if not error <= bound * (1 + 1e-9):
        fail(f"a height came back {error} off, more than half a step, {bound}")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: tests/geotiff_test.py BUILD")
    torvik = os.path.join(os.path.abspath(sys.argv[1]), "converter")
    if shutil.which("gdalinfo") is None:
        fail("no gdalinfo: run ./install-dependencies")
    scratch = tempfile.mkdtemp()
    try:
        for name, *case in CASES:
            check(os.path.join(scratch, name), torvik, *case)
        for name in ("dem.r32", "dem.png"):  # a GeoTIFF named as an output: kept, nothing written
            folder = os.path.join(scratch, name + " as input")
            os.mkdir(folder)
            given = os.path.join(folder, name)
            shutil.copy(os.path.join(scratch, CASES[0][0], "dem.tif"), given)
            before = open(given, "rb").read()
            script = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "geotiff_to_r32.py"),
                                     given], capture_output=True, text=True)
            if script.returncode != 1 or open(given, "rb").read() != before:
                fail(f"geotiff_to_r32.py on a GeoTIFF named {name} ended with status"
                     f" {script.returncode}, not 1, or changed it")
            if os.listdir(folder) != [name]:
                fail(f"geotiff_to_r32.py on a GeoTIFF named {name} left {os.listdir(folder)}")
    finally:
        shutil.rmtree(scratch)
    print("geotiff test ok")


if __name__ == "__main__":
    main()
