import { describe, expect, it } from 'vitest';
import { format } from '../../src/i18n/catalog';
import { baseName, pageOrder, previewPlacement, signatureRect, signerUpper, type PageBox } from '../../src/sign/rect';

const A4: PageBox = { x: 0, y: 0, width: 595, height: 842 };

describe('signature rectangle', () => {
  it.each([
    ['A4 bottomRight', A4, 'bottomRight', { x: 319, y: 36, width: 240, height: 60 }],
    ['A4 topCenter', A4, 'topCenter', { x: 177.5, y: 746, width: 240, height: 60 }],
    ['A4 topLeft', A4, 'topLeft', { x: 36, y: 746, width: 240, height: 60 }],
    ['A4 bottomCenter', A4, 'bottomCenter', { x: 177.5, y: 36, width: 240, height: 60 }],
    ['offset media box', { x: 10, y: 10, width: 595, height: 842 }, 'bottomLeft', { x: 46, y: 46, width: 240, height: 60 }],
    ['exactly the smallest page', { x: 0, y: 0, width: 312, height: 132 }, 'topRight', { x: 36, y: 36, width: 240, height: 60 }],
    ['300 wide', { x: 0, y: 0, width: 300, height: 842 }, 'bottomRight', null],
    ['131 high', { x: 0, y: 0, width: 595, height: 131 }, 'bottomRight', null],
    // x -50 + 36 = -14, clamped to 0; 0 + 240 still fits in a box reaching to 262.
    ['origin at -50, left', { x: -50, y: 0, width: 312, height: 200 }, 'bottomLeft', { x: 0, y: 36, width: 240, height: 60 }],
    // Clamped to 0 but the page ends at 232: the box no longer fits.
    ['origin further left, narrow page', { x: -80, y: 0, width: 312, height: 200 }, 'bottomLeft', null],
    ['origin at -50, right', { x: -50, y: 0, width: 595, height: 842 }, 'bottomRight', { x: 269, y: 36, width: 240, height: 60 }],
    ['negative y clamps', { x: 0, y: -100, width: 595, height: 200 }, 'bottomLeft', { x: 36, y: 0, width: 240, height: 60 }],
  ] as const)('%s', (_, page, position, expected) => {
    expect(signatureRect(page, position)).toEqual(expected);
  });
});

describe('preview placement', () => {
  it('gives percentages of the page box', () => {
    const p = previewPlacement(A4, signatureRect(A4, 'bottomRight')!);
    expect(p.left).toBeCloseTo((319 / 595) * 100, 10);
    expect(p.bottom).toBeCloseTo((36 / 842) * 100, 10);
    expect(p.width).toBeCloseTo((240 / 595) * 100, 10);
    expect(p.height).toBeCloseTo((60 / 842) * 100, 10);
  });

  it('measures from the page origin', () => {
    const page = { x: 100, y: 50, width: 400, height: 300 };
    const p = previewPlacement(page, signatureRect(page, 'bottomLeft')!);
    expect(p.left).toBeCloseTo(9, 10);
    expect(p.bottom).toBeCloseTo(12, 10);
    expect(p.height).toBeCloseTo(20, 10);
  });
});

describe('names and pages', () => {
  it.each([
    ['Contrato.PDF', 'Contrato-firmado.pdf', 'Contrato-signed.pdf'],
    ['informe.pdf', 'informe-firmado.pdf', 'informe-signed.pdf'],
    ['acta.Pdf', 'acta-firmado.pdf', 'acta-signed.pdf'],
    ['a.pdf.pdf', 'a.pdf-firmado.pdf', 'a.pdf-signed.pdf'],
    ['notes', 'notes-firmado.pdf', 'notes-signed.pdf'],
    ['scan.pdfx', 'scan.pdfx-firmado.pdf', 'scan.pdfx-signed.pdf'],
  ])('%s suggests %s', (name, spanish, english) => {
    expect(format('es', 'sign.suggestedName', { name: baseName(name) })).toBe(spanish);
    expect(format('en', 'sign.suggestedName', { name: baseName(name) })).toBe(english);
  });

  it('lists the last page first', () => {
    expect(pageOrder(5)).toEqual([5, 1, 2, 3, 4]);
    expect(pageOrder(1)).toEqual([1]);
    expect(pageOrder(0)).toEqual([]);
  });

  it('upper-cases the signer with Spanish rules', () => {
    expect(signerUpper('María José Núñez Güell')).toBe('MARÍA JOSÉ NÚÑEZ GÜELL');
  });
});
