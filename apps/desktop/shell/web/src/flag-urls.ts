// Flag images by region code, for the language picker. Small flags are inlined as data: URLs,
// which is why the page's policy allows data: images.

const star = (cx: number, cy: number, r: number): string => {
  const points: string[] = [];
  for (let i = 0; i < 10; i++) {
    const radius = i % 2 === 0 ? r : r * 0.382;
    const angle = -Math.PI / 2 + (i * Math.PI) / 5;
    points.push(`${(cx + radius * Math.cos(angle)).toFixed(2)},${(cy + radius * Math.sin(angle)).toFixed(2)}`);
  }
  return `<polygon fill="#ffde00" points="${points.join(" ")}"/>`;
};

const svg = (body: string): string =>
  `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 30 20">${body}</svg>`)}`;

const stripes = (colours: string[], vertical: boolean): string =>
  colours
    .map((c, i) => {
      const size = (vertical ? 30 : 20) / colours.length;
      return vertical
        ? `<rect x="${i * size}" y="0" width="${size}" height="20" fill="${c}"/>`
        : `<rect x="0" y="${i * size}" width="30" height="${size}" fill="${c}"/>`;
    })
    .join("");

export const flagUrls: Record<string, string> = {
  us: svg(
    stripes(["#b22234", "#fff", "#b22234", "#fff", "#b22234", "#fff", "#b22234"], false) +
      `<rect width="13" height="11" fill="#3c3b6e"/>`,
  ),
  mx: svg(stripes(["#006847", "#fff", "#ce1126"], true) + `<circle cx="15" cy="10" r="2.2" fill="#8c5a2b"/>`),
  br: svg(`<rect width="30" height="20" fill="#009c3b"/><polygon points="15,2 28,10 15,18 2,10" fill="#ffdf00"/><circle cx="15" cy="10" r="4.2" fill="#002776"/>`),
  ru: svg(stripes(["#fff", "#0039a6", "#d52b1e"], false)),
  vn: svg(`<rect width="30" height="20" fill="#da251d"/>${star(15, 10, 6)}`),
  cn: svg(`<rect width="30" height="20" fill="#de2910"/>${star(6, 5.5, 3.5)}`),
};

export default flagUrls;
