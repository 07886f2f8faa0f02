#!/usr/bin/python3
"""Makes the launcher's built-in pictures and the Windows icon.

    assets/make-pictures.py            # rewrites the pictures beside this script

Writes icon.png (256 x 256 RGBA), logo.png (1000 x 286 RGB on black),
launcher-bg.png (900 x 520 RGB) and launcher.ico (16 to 256 pixels), plus a
mock of the window in the temporary folder (quorvel-launcher-preview.png, not
built in), to check that the three pictures work together.

    assets/make-pictures.py bg preview # only some of icon, logo, bg, preview

Everything is computed from fixed seeds, so a run gives the same pictures
again. Needs Debian's python3-numpy, imagemagick, fonts-dejavu-core and
fonts-urw-base35. Colours follow the launcher's palette.
"""

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))

# Debian's ImageMagick 6; "convert" on PATH as a fallback.
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else shutil.which("convert")

SERIF_BOLD = "/usr/share/fonts/opentype/urw-base35/P052-Bold.otf"
SANS = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"  # the preview's stand-in texts

# The palette, as 0..1 floats.
def rgb(r, g, b):
    return np.array([r, g, b], dtype=np.float64) / 255.0

AMBER = rgb(232, 161, 90)
LIGHT_AMBER = rgb(244, 190, 122)
SAND = rgb(232, 208, 184)
CREAM = rgb(241, 236, 230)
BRONZE = rgb(184, 115, 51)


# --- small helpers ------------------------------------------------------------

def run(args, data=None):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def to_bytes(img):
    """Float image 0..1 (H x W x C) to 8-bit bytes, rounded."""
    return (np.clip(img, 0.0, 1.0) * 255.0 + 0.5).astype(np.uint8).tobytes()


def magick_filter(img, *ops):
    """Runs an RGB float image through ImageMagick operators and reads it back."""
    h, w, _ = img.shape
    out = run([CONVERT, "-size", f"{w}x{h}", "-depth", "8", "rgb:-", *ops,
               "-depth", "8", "rgb:-"], to_bytes(img))
    return np.frombuffer(out, dtype=np.uint8).reshape(h, w, 3) / 255.0


def write_png(img, path, kind):
    """kind "PNG24" writes 8-bit RGB (colour type 2), "PNG32" 8-bit RGBA (type 6)."""
    h, w, c = img.shape
    fmt = "rgb" if c == 3 else "rgba"
    run([CONVERT, "-size", f"{w}x{h}", "-depth", "8", f"{fmt}:-", "-strip",
         "-define", "png:compression-level=9", f"{kind}:{path}"], to_bytes(img))


def text_mask(text, font, pointsize, width, height, kerning=0, gravity="center",
              offset="+0+0"):
    """White-on-black anti-aliased text as a float mask (H x W)."""
    out = run([CONVERT, "-size", f"{width}x{height}", "xc:black", "-font", font,
               "-pointsize", str(pointsize), "-kerning", str(kerning), "-fill", "white",
               "-gravity", gravity, "-annotate", offset, text, "-depth", "8", "gray:-"])
    return np.frombuffer(out, dtype=np.uint8).reshape(height, width) / 255.0


def gray_filter(mask, *ops):
    h, w = mask.shape
    data = (np.clip(mask, 0, 1) * 255 + 0.5).astype(np.uint8).tobytes()
    out = run([CONVERT, "-size", f"{w}x{h}", "-depth", "8", "gray:-", *ops,
               "-depth", "8", "gray:-"], data)
    return np.frombuffer(out, dtype=np.uint8).reshape(h, w) / 255.0


def smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3.0 - 2.0 * t)


def mix(a, b, t):
    t = np.asarray(t)[..., None] if np.ndim(t) else t
    return a * (1.0 - t) + b * t


def value_noise(rng, h, w, cell):
    """Smoothly interpolated random lattice, values 0..1."""
    gh, gw = int(h / cell) + 3, int(w / cell) + 3
    grid = rng.random((gh, gw))
    ys = np.arange(h) / cell
    xs = np.arange(w) / cell
    y0 = ys.astype(int)
    x0 = xs.astype(int)
    fy = ys - y0
    fx = xs - x0
    fy = fy * fy * (3 - 2 * fy)
    fx = fx * fx * (3 - 2 * fx)
    a = grid[y0][:, x0]
    b = grid[y0][:, x0 + 1]
    c = grid[y0 + 1][:, x0]
    d = grid[y0 + 1][:, x0 + 1]
    top = a + (b - a) * fx[None, :]
    bot = c + (d - c) * fx[None, :]
    return top + (bot - top) * fy[:, None]


def fbm(rng, h, w, cell, octaves=5, gain=0.5):
    total = np.zeros((h, w))
    amp, norm = 1.0, 0.0
    for _ in range(octaves):
        total += amp * value_noise(rng, h, w, max(cell, 1.0))
        norm += amp
        amp *= gain
        cell /= 2.0
    return total / norm


def fbm1d(rng, w, cell, octaves=6, gain=0.5, sharp=False):
    """A ridge profile, about -1..1 (sharp: folded for craggy peaks)."""
    xs = np.arange(w)
    total = np.zeros(w)
    amp, norm = 1.0, 0.0
    for _ in range(octaves):
        n = int(w / cell) + 3
        pts = rng.random(n) * 2 - 1
        p = xs / cell
        i = p.astype(int)
        f = p - i
        f = f * f * (3 - 2 * f)
        v = pts[i] + (pts[i + 1] - pts[i]) * f
        if sharp:
            v = 1 - 2 * np.abs(v)
        total += amp * v
        norm += amp
        amp *= gain
        cell /= 2.0
    return total / norm


# --- the backdrop ---------------------------------------------------------------

def make_backdrop(w=900, h=520):
    rng = np.random.default_rng(20251)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    horizon = 222.0
    # The low sun sits to the right, so the panel's texts on the left stay on dark ground.
    sun = np.array([772.0, 172.0])

    # Sky: deep umber-violet at the top, warming to a glowing amber at the horizon.
    sky_stops = [
        (0.0, rgb(17, 10, 14)),
        (0.35, rgb(40, 19, 21)),
        (0.66, rgb(96, 39, 26)),
        (0.88, rgb(168, 84, 44)),
        (1.0, rgb(210, 132, 72)),
    ]
    t = np.clip(yy / horizon, 0, 1)
    sky = np.zeros((h, w, 3))
    for (t0, c0), (t1, c1) in zip(sky_stops, sky_stops[1:]):
        seg = (t >= t0) & (t <= t1)
        u = ((t - t0) / (t1 - t0))[seg]
        sky[seg] = c0 * (1 - u[:, None]) + c1 * u[:, None]

    # The sun: a soft wide glow and a brighter core, half behind the far ridges.
    d = np.hypot((xx - sun[0]) / 1.5, yy - sun[1])
    glow = np.exp(-(d / 190.0) ** 2)
    core = np.exp(-(d / 40.0) ** 2)
    disc = smoothstep(19.0, 16.0, np.hypot(xx - sun[0], yy - sun[1]))
    sky = sky + glow[..., None] * (LIGHT_AMBER - sky) * 0.5
    sky = sky + core[..., None] * (LIGHT_AMBER - sky) * 0.6
    sky = mix(sky, mix(rgb(255, 236, 200), rgb(250, 196, 120), np.clip((yy - sun[1] + 18) / 36, 0, 1)),
              disc)

    # Clouds: long horizontal streaks, lit from below near the sun, dusky elsewhere.
    streak = fbm(rng, h, w // 6 + 1, 14.0, octaves=5, gain=0.55)
    streak = np.repeat(streak, 6, axis=1)[:, :w]
    streak = magick_filter(np.repeat(streak[..., None], 3, axis=2), "-blur", "0x2",
                           "-motion-blur", "0x24+0", "-motion-blur", "0x24+180")[..., 0]
    band = smoothstep(10, 70, yy) * (1 - smoothstep(150, 200, yy))
    cover = smoothstep(0.50, 0.70, streak) * band
    lit = np.clip(glow * 1.5 + 0.12, 0, 1)
    cloud_dark = rgb(54, 24, 22)
    cloud_lit = mix(rgb(150, 66, 34), rgb(246, 196, 132), np.clip(glow * 1.5, 0, 1))
    cloud = mix(cloud_dark, cloud_lit, lit)
    # The lower edges of the clouds catch the light.
    rim = np.clip(cover - np.roll(cover, 3, axis=0), 0, 1) * (glow * 1.2 + 0.1)
    sky = mix(sky, cloud, cover * 0.8)
    sky = mix(sky, mix(LIGHT_AMBER, CREAM, np.clip(glow, 0, 1)), np.clip(rim * 0.7, 0, 1))

    # A few early stars where the sky is still dark.
    stars = np.zeros((h, w))
    for _ in range(60):
        sx, sy = rng.uniform(0, w), rng.uniform(0, 110)
        r = rng.uniform(0.4, 0.9)
        stars += rng.uniform(0.2, 0.8) * np.exp(-(((xx - sx) ** 2 + (yy - sy) ** 2) / (2 * r * r)))
    stars = np.clip(stars, 0, 1) * (1 - glow) * (1 - cover)
    sky = mix(sky, SAND, stars)

    img = sky.copy()

    # Mountain ranges from far to near: hazier and lighter far away, dark near.
    ranges = [
        # base y, amplitude, cell, colour, haze, sharp
        (176.0, 46.0, 130.0, rgb(140, 72, 46), 0.60, True),
        (204.0, 52.0, 170.0, rgb(96, 44, 30), 0.40, True),
        (246.0, 48.0, 220.0, rgb(62, 28, 21), 0.22, False),
        (296.0, 42.0, 280.0, rgb(36, 17, 14), 0.10, False),
        (360.0, 38.0, 340.0, rgb(20, 11, 10), 0.0, False),
    ]
    columns = np.arange(w, dtype=np.float64)
    for i, (base, amp, cell, colour, haze, sharp) in enumerate(ranges):
        ridge = base - amp * fbm1d(rng, w, cell, sharp=sharp)
        # A saddle under the sun lets the glow through the nearer ranges.
        ridge = ridge + 26.0 * np.exp(-((columns - sun[0]) / 150.0) ** 2) * (1 if i < 4 else 0)
        depth = yy - ridge[None, :]
        inside = smoothstep(-0.8, 0.8, depth)
        # Slopes that face the sun are lighter; the slope is smoothed so the lighting
        # follows the mountain's form and not each column's jitter.
        slope = np.convolve(np.gradient(ridge), np.ones(41) / 41, mode="same")
        facing = np.clip(-slope * np.sign(sun[0] - columns) * 0.6, 0, 1)[None, :]
        facing = facing * np.exp(-np.maximum(depth, 0) / 60.0)
        body = colour * (0.85 + 0.5 * facing[..., None])
        body = body * (1.0 - 0.4 * smoothstep(0, 150, depth))[..., None]
        hz = haze * (0.6 + 0.8 * glow)
        body = mix(body, sky, np.clip(hz, 0, 1))
        # A thin rim of light along the ridge line, strongest toward the sun.
        rimlight = np.exp(-np.maximum(depth, 0) / 2.0) * inside * (glow * 1.3 + 0.05)
        body = body + rimlight[..., None] * (LIGHT_AMBER - body) * (0.75 - 0.12 * i)
        # Strata and scree on the slopes, dragged along the fall line.
        tex = fbm(rng, h, w, 36.0, octaves=4)
        body = body * (0.84 + 0.3 * tex)[..., None]
        img = mix(img, body, inside)

        # Mist pooled in the valley in front of this range.
        if i < len(ranges) - 1:
            mist = np.exp(-((yy - (ranges[i + 1][0] - 4)) / 20.0) ** 2)
            mist = mist * smoothstep(0.3, 0.8, fbm(rng, h, w, 160.0, octaves=4)) * inside
            img = img + mist[..., None] * (mix(AMBER, SAND, 0.3) - img) * (0.30 - 0.05 * i)

    # Embers drifting up from the valley, brighter near the sun.
    ember = np.zeros((h, w))
    for _ in range(90):
        ex = rng.uniform(0, w)
        ey = rng.uniform(90, h - 10)
        r = rng.uniform(0.5, 1.5)
        b = rng.uniform(0.2, 0.9)
        ember += b * np.exp(-(((xx - ex) ** 2 + (yy - ey) ** 2) / (2 * r * r)))
    ember = np.clip(ember, 0, 1)
    img = img + ember[..., None] * (LIGHT_AMBER - img) * 0.85

    # Painterly finish: oil-paint smearing, then brush strokes and canvas grain.
    img = magick_filter(img, "-paint", "2", "-blur", "0x0.5", "-modulate", "100,118")
    strokes = fbm(rng, h, w, 5.0, octaves=2)
    strokes = magick_filter(np.repeat(strokes[..., None], 3, axis=2),
                            "-motion-blur", "0x10+20")[..., 0]
    img = img * (0.93 + 0.14 * strokes)[..., None]
    grain = rng.random((h, w))
    img = img * (0.975 + 0.05 * grain)[..., None]
    # Bloom of the sun over everything, in front of the haze: a screen blend.
    bloom = np.exp(-(np.hypot(xx - sun[0], yy - sun[1]) / 70.0) ** 2) * 0.45
    bloom = bloom + np.exp(-(np.hypot(xx - sun[0], yy - sun[1]) / 24.0) ** 2) * 0.35
    img = 1 - (1 - img) * (1 - bloom[..., None] * LIGHT_AMBER)

    # Darker toward the bottom where the panel sits, and a soft vignette.
    shade = 1.0 - 0.5 * smoothstep(230, 520, yy)
    vx = (xx - w * 0.55) / (w / 2)
    vy = (yy - h * 0.4) / (h / 2)
    vignette = 1.0 - 0.42 * np.clip(vx * vx * 0.7 + vy * vy * 0.5, 0, 1)
    img = img * (shade * vignette)[..., None]
    return np.clip(img, 0, 1)


# --- the logo -----------------------------------------------------------------

def make_logo(w=1000, h=286):
    word = "QUORVEL"
    # The largest size at which the word leaves a margin for its glow.
    size = 170
    while True:
        mask = text_mask(word, SERIF_BOLD, size, w, h, kerning=18, offset="+0-20")
        xs = np.nonzero(mask.max(axis=0) > 0.5)[0]
        if xs.min() >= 70 and xs.max() <= w - 70:
            break
        size -= 4
    ys = np.nonzero(mask.max(axis=1) > 0.5)[0]
    xs = np.nonzero(mask.max(axis=0) > 0.5)[0]
    top, bottom = ys.min(), ys.max()
    left, right = xs.min(), xs.max()
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)

    # Face: cream at the top, through sand and amber to bronze at the foot.
    t = np.clip((yy - top) / max(1, bottom - top), 0, 1)
    stops = [(0.0, rgb(250, 242, 228)), (0.42, SAND), (0.50, LIGHT_AMBER),
             (0.78, AMBER), (1.0, BRONZE)]
    face = np.zeros((h, w, 3))
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        seg = (t >= t0) & (t <= t1)
        face[seg] = mix(c0, c1, smoothstep(t0, t1, t[seg]))
    # A bright band where the two halves meet, like light on polished metal.
    face = face + np.exp(-((t - 0.47) / 0.04) ** 2)[..., None] * 0.14

    # Bevel: shade a blurred mask, lit from the upper left.
    shade = gray_filter(mask, "-blur", "0x3", "-shade", "120x38", "-normalize")
    face = face * (0.8 + 0.32 * shade)[..., None]

    # A dark umber edge keeps the letters crisp over a bright sky.
    outer = gray_filter(mask, "-morphology", "Dilate", "Disk:2.5")
    edge_colour = rgb(139, 62, 30)

    # Glow: a wide soft amber halo that fades out into the keyed black.
    halo = gray_filter(mask, "-blur", "0x16")
    halo2 = gray_filter(mask, "-blur", "0x5")

    # Ornament under the word: two tapered rules and a diamond.
    cy = bottom + 30.0
    cx = w / 2.0
    span = (right - left) / 2.0
    dist = np.abs(xx - cx)
    rule = (np.abs(yy - cy) < 1.3) & (dist > 24) & (dist < span)
    rule = rule * (1 - smoothstep(span * 0.55, span, dist))
    diamond = (np.abs(xx - cx) + np.abs(yy - cy) * 1.1) < 11
    small = ((np.abs(xx - cx + span * 0.62) + np.abs(yy - cy)) < 4.5) | \
            ((np.abs(xx - cx - span * 0.62) + np.abs(yy - cy)) < 4.5)
    orn = np.clip(rule + diamond + small, 0, 1)
    orn = gray_filter(orn, "-blur", "0x0.7")
    orn_halo = gray_filter(orn, "-blur", "0x6")

    img = np.zeros((h, w, 3))
    img = img + halo[..., None] * AMBER * 0.42
    img = img + halo2[..., None] * AMBER * 0.35
    img = img + orn_halo[..., None] * AMBER * 0.5
    img = mix(img, edge_colour, outer)
    img = mix(img, face, mask)
    img = mix(img, mix(SAND, AMBER, 0.4), orn)
    img = np.clip(img, 0, 1)
    # Pure black where nothing is, so the keying makes it fully transparent.
    img[img.max(axis=2) < 8 / 255] = 0
    return img


# --- the icon -----------------------------------------------------------------

def make_icon(size=256):
    s = size
    yy, xx = np.mgrid[0:s, 0:s].astype(np.float64) + 0.5
    inset, radius = 4.0, 52.0
    # Signed distance to the rounded square.
    qx = np.abs(xx - s / 2) - (s / 2 - inset - radius)
    qy = np.abs(yy - s / 2) - (s / 2 - inset - radius)
    dist = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0)) + np.minimum(np.maximum(qx, qy), 0) - radius
    alpha = smoothstep(0.8, -0.8, dist)

    # Ground: a warm dark radial gradient, lighter behind the letter.
    d = np.hypot(xx - s * 0.5, yy - s * 0.42) / (s * 0.7)
    ground = mix(rgb(92, 40, 24), rgb(26, 14, 12), np.clip(d, 0, 1))
    # A bronze frame inside the edge.
    frame = smoothstep(-8.5, -6.5, dist) * smoothstep(-1.0, -3.0, dist)
    ground = mix(ground, BRONZE, frame * 0.9)

    # A heavy serif Q: thickened so its hairlines survive at 16 pixels.
    mask = text_mask("Q", SERIF_BOLD, 218, s, s, offset="+0-10")
    mask = gray_filter(mask, "-morphology", "Dilate", "Disk:4", "-blur", "0x0.8")
    t = np.clip((yy - 40) / 170.0, 0, 1)
    face = mix(CREAM, LIGHT_AMBER, smoothstep(0.1, 0.6, t))
    face = mix(face, AMBER, smoothstep(0.55, 1.0, t))
    shade = gray_filter(mask, "-blur", "0x2.5", "-shade", "120x40", "-normalize")
    face = face * (0.78 + 0.32 * shade)[..., None]
    halo = gray_filter(mask, "-blur", "0x10")
    shadow = gray_filter(mask, "-blur", "0x4", "-roll", "+0+5")

    img = ground
    img = img + halo[..., None] * AMBER * 0.35
    img = mix(img, rgb(10, 6, 5), shadow * 0.7)
    img = mix(img, face, mask)
    img = np.clip(img, 0, 1)
    return np.concatenate([img, alpha[..., None]], axis=2)


# --- the preview of the window ------------------------------------------------

def make_preview(bg, logo):
    """The window as the frame paints it: backdrop, keyed logo, glass panel."""
    h, w, _ = bg.shape
    out = bg.copy()
    # Logo keyed like the launcher does, scaled to 560 wide, centred, at the top.
    m = np.max(logo, axis=2) * 255
    a = np.where(m <= 34, 0, np.minimum(255, np.floor((m - 34) * 255 / 100))) / 255
    rgba = np.concatenate([logo * a[..., None], a[..., None]], axis=2)  # premultiplied
    small = run([CONVERT, "-size", "1000x286", "-depth", "8", "rgba:-", "-resize", "560x160!",
                 "-depth", "8", "rgba:-"], to_bytes(rgba))
    small = np.frombuffer(small, dtype=np.uint8).reshape(160, 560, 4) / 255
    x0, y0 = (w - 560) // 2, 8
    region = out[y0:y0 + 160, x0:x0 + 560]
    out[y0:y0 + 160, x0:x0 + 560] = small[..., :3] + region * (1 - small[..., 3:4])
    # Glass: the 2 x 256 sand veil stretched over the panel, radius 14, outline pale sand.
    gx0, gx1, gy0, gy1 = 34, w - 34, 184, 184 + 262
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64) + 0.5
    qx = np.abs(xx - (gx0 + gx1) / 2) - ((gx1 - gx0) / 2 - 14)
    qy = np.abs(yy - (gy0 + gy1) / 2) - ((gy1 - gy0) / 2 - 14)
    dist = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0)) + np.minimum(np.maximum(qx, qy), 0) - 14
    inside = smoothstep(0.5, -0.5, dist)
    ty = np.clip((yy - gy0) / (gy1 - gy0), 0, 1)
    ga = np.round(np.maximum(0, 1 - ty / 0.18) * 26 + 16) / 255 * inside
    tint = SAND * ga[..., None] * ga[..., None]  # the glass colour is multiplied twice
    out = tint + out * (1 - ga[..., None])
    outline = smoothstep(0.5, -0.5, np.abs(dist + 0.5) - 0.5) * 46 / 255
    out = out * (1 - outline[..., None]) + rgb(245, 232, 214) * outline[..., None]
    # Stand-in content so the readability of cream text can be judged.
    out_img = to_bytes(out)
    path = os.path.join(tempfile.gettempdir(), "quorvel-launcher-preview.png")
    run([CONVERT, "-size", f"{w}x{h}", "-depth", "8", "rgb:-",
         "-font", SANS, "-pointsize", "14",
         "-fill", "rgb(181,172,163)", "-annotate", "+52+212", "Install folder",
         "-fill", "rgb(241,236,230)", "-annotate", "+52+236", "/home/player/Games/quorvel",
         "-fill", "rgb(241,236,230)", "-annotate", "+52+290", "Downloading  112.4 MB / 845.0 MB",
         "-fill", "rgb(232,161,90)", "-draw", "roundrectangle 52,305 848,313 4,4",
         "-fill", "rgb(232,161,90)", "-draw", "roundrectangle 350,370 550,410 10,10",
         "-fill", "rgb(22,14,12)", "-pointsize", "16", "-annotate", "+422+396", "Install",
         "-fill", "rgb(241,236,230)", "-font", SANS,
         "-pointsize", "15", "-annotate", "+842+26", "×", "-annotate", "+808+26", "—",
         "-background", "none", "(", "+clone", "-alpha", "transparent", "-fill", "white",
         "-draw", f"roundrectangle 0,0 {w - 1},{h - 1} 16,16", ")",
         "-alpha", "off", "-compose", "CopyOpacity", "-composite",
         "PNG32:" + path], out_img)
    print(f"preview: {path}")


def main():
    if CONVERT is None:
        sys.exit("ImageMagick's convert is needed (Debian package imagemagick)")
    for font in (SERIF_BOLD, SANS):
        if not os.path.exists(font):
            sys.exit(f"missing font {font} (Debian packages fonts-urw-base35, fonts-dejavu-core)")
    only = set(sys.argv[1:])

    def wanted(name):
        return not only or name in only

    if wanted("icon"):
        icon = make_icon()
        icon_path = os.path.join(HERE, "icon.png")
        write_png(icon, icon_path, "PNG32")
        # Each size resampled from the 256 pixel icon; the small ones sharpened a
        # little, as downscaling softens the letter's edges.
        sizes = []
        for px in (256, 128, 64, 48, 32, 24, 16):
            step = ["(", "-clone", "0", "-filter", "Lanczos", "-resize", f"{px}x{px}"]
            if px <= 32:
                step += ["-unsharp", "0x0.6+0.8+0"]
            sizes += step + [")"]
        run([CONVERT, icon_path, *sizes, "-delete", "0", os.path.join(HERE, "launcher.ico")])
    if wanted("logo") or wanted("bg") or wanted("preview"):
        logo = make_logo()
        if wanted("logo"):
            write_png(logo, os.path.join(HERE, "logo.png"), "PNG24")
        bg = make_backdrop()
        if wanted("bg"):
            write_png(bg, os.path.join(HERE, "launcher-bg.png"), "PNG24")
        make_preview(bg, logo)


if __name__ == "__main__":
    main()
