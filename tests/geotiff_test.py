#!/usr/bin/env python3
"""Runs examples/geotiff_to_r32.py on a GeoTIFF made here, then the torvik
command it prints, and checks what GDAL reads back from the PNG:
  - the GeoTIFF: 300 columns x 200 rows of float32 heights from 120 to 2480 m
    in ETRS89 / UTM zone 32N (EPSG:25832), a geotransform turned a little
    from an origin that is not round, NoData -9999, and some pixels -9999
    and some NaN, in a folder whose name needs quoting in a shell;
  - the printed command is exactly torvik -w300 -h200 with the .r32 quoted,
    and the run ends with status 0 and no warning;
  - gdalinfo -json of the PNG: UInt16 of 300 x 200, the GeoTIFF's coordinate
    system (its WKT and axis mapping) and geotransform, NoData 0, and the
    offset and scale of the heights; the side file alone and the world file
    alone give the same geotransform;
  - the README's read-back (the python block after <!-- recipe:
    geotiff-read-back -->, run as written) gives NaN exactly where NoData was
    and every height within half a step, (high - low) / 131068, the bound the
    README states; it prints the largest error.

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
    """The fenced block after <!-- recipe: NAME --> in README.md."""
    lines = open(os.path.join(ROOT, "README.md"), encoding="utf-8").read().split("\n")
    try:
        at = lines.index(f"<!-- recipe: {name} -->")
    except ValueError:
        fail(f"no <!-- recipe: {name} --> in README.md")
    if not lines[at + 1].startswith("```"):
        fail(f"no fenced block after <!-- recipe: {name} --> in README.md")
    end = next(i for i in range(at + 2, len(lines)) if lines[i].startswith("```"))
    return "\n".join(lines[at + 2:end]) + "\n"


def gdalinfo(path):
    out = subprocess.run(["gdalinfo", "-json", path], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def make_dem(path):
    """Writes the GeoTIFF; returns its heights (NaN where NoData) and geotransform."""
    rows, cols = 200, 300
    y, x = np.mgrid[0:rows, 0:cols]
    h = 120 + 2360 * (0.5 + 0.25 * np.sin(x / 17.0) + 0.25 * np.cos(y / 11.0 + x / 29.0))
    h = np.clip(h, 120, 2480)  # the sums never reach the ends; these pixels do:
    h[0, 0], h[rows - 1, cols - 1] = 120, 2480
    h = h.astype(np.float32)
    missing = np.zeros(h.shape, bool)
    missing[5:9, 40:60] = True  # -9999
    missing[100, :] = True      # NaN
    written = h.copy()
    written[5:9, 40:60] = -9999
    written[100, :] = np.nan
    gt = (512345.25, 10.0, 0.5, 6200000.5, -0.25, -10.0)  # turned a little
    tif = gdal.GetDriverByName("GTiff").Create(path, cols, rows, 1, gdal.GDT_Float32)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(25832)
    tif.SetSpatialRef(srs)
    tif.SetGeoTransform(gt)
    band = tif.GetRasterBand(1)
    band.SetNoDataValue(-9999)
    band.SetUnitType("m")
    band.WriteArray(written)
    tif = None  # closed, so written
    heights = h.astype(np.float64)
    heights[missing] = np.nan
    return heights, gt


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: tests/geotiff_test.py BUILD")
    torvik = os.path.join(os.path.abspath(sys.argv[1]), "converter")
    for program in ("gdalinfo",):
        if shutil.which(program) is None:
            fail(f"no {program}: run ./install-dependencies")
    scratch = tempfile.mkdtemp()
    try:
        work = os.path.join(scratch, "a DEM's folder")
        os.mkdir(work)
        heights, gt = make_dem(os.path.join(work, "dem.tif"))
        source = gdalinfo(os.path.join(work, "dem.tif"))

        script = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "geotiff_to_r32.py"),
                                 os.path.join(work, "dem.tif")], capture_output=True, text=True)
        sys.stderr.write(script.stderr)
        if script.returncode != 0:
            fail(f"geotiff_to_r32.py ended with status {script.returncode}")
        if "Warning" in script.stderr:
            fail("geotiff_to_r32.py printed a warning")
        expected = f"torvik -w300 -h200 {shlex.quote(os.path.join(work, 'dem.r32'))}\n"
        if script.stdout != expected:
            fail(f"geotiff_to_r32.py printed {script.stdout!r}, not {expected!r}")
        env = dict(os.environ, PATH=torvik + os.pathsep + os.environ["PATH"])
        run = subprocess.run(["sh", "-c", script.stdout], env=env, capture_output=True, text=True)
        if run.returncode != 0 or "WARNING" in run.stdout + run.stderr:
            fail(f"the printed command ended with status {run.returncode}:\n{run.stdout}{run.stderr}")

        png = os.path.join(work, "dem.png")
        info = gdalinfo(png)
        band = info["bands"][0]
        low, high = np.nanmin(heights), np.nanmax(heights)
        step = (high - low) / 65534
        checks = [
            ("size", info["size"], [300, 200]),
            ("type", band["type"], "UInt16"),
            ("files", sorted(os.path.basename(f) for f in info["files"]),
             ["dem.pgw", "dem.png", "dem.png.aux.xml"]),
            ("coordinate system", info.get("coordinateSystem"), source["coordinateSystem"]),
            ("geotransform", info.get("geoTransform"), list(gt)),
            ("NoData", band.get("noDataValue"), 0),
            ("unit", band.get("unit"), "m"),
        ]
        for what, got, want in checks:
            if got != want:
                fail(f"gdalinfo reads the {what} of dem.png as {got!r}, not {want!r}")
        if "EPSG\",25832]]" not in source["coordinateSystem"]["wkt"]:
            fail("the GeoTIFF made has lost its EPSG code")
        for what, want in (("offset", low - step), ("scale", step)):
            if not np.isclose(band.get(what, np.nan), want, rtol=1e-14, atol=0):
                fail(f"gdalinfo reads the {what} of dem.png as {band.get(what)!r}, not {want!r}")

        for kept in ("dem.png.aux.xml", "dem.pgw"):  # each with the PNG alone
            alone = os.path.join(scratch, kept)
            os.mkdir(alone)
            for name in ("dem.png", kept):
                shutil.copy(os.path.join(work, name), alone)
            got = gdalinfo(os.path.join(alone, "dem.png")).get("geoTransform")
            if got is None or not np.allclose(got, gt, rtol=1e-15, atol=1e-9):
                fail(f"{kept} alone gives the geotransform {got!r}, not {list(gt)!r}")

        names = {}
        os.chdir(work)
        exec(recipe("geotiff-read-back"), names)
        metres = names["metres"]
        if not np.array_equal(np.isnan(metres), np.isnan(heights)):
            fail("the read-back's NaN are not where NoData was")
        error = np.nanmax(np.abs(metres - heights))
        bound = (high - low) / 131068
        print(f"geotiff test: heights {low} to {high} m come back within {error:.9f} m;"
              f" the bound, half a step, is {bound:.9f} m")
        if not error <= bound * (1 + 1e-9):
            fail(f"a height came back {error} m off, more than half a step, {bound} m")
    finally:
        os.chdir(ROOT)
        shutil.rmtree(scratch)
    print("geotiff test ok")


if __name__ == "__main__":
    main()
